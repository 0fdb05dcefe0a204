/*
 * Keeps the callbacks for one publish and runs them when Reliable reports its outcome. Every
 * report ends in finalize, which runs onFinalize at most once. The destructor also calls finalize,
 * so a publish that was never settled still runs onFinalize. A publish built as failed never gets
 * a report, so onError and onFinalize run as soon as they are registered instead.
 */
#include "management/amqp/deferred_publish.h"

#include <utility>

namespace AMQP {

namespace {
char const* const notSent = "Frame could not be sent";
}

DeferredPublish::~DeferredPublish() { finalize(); }

DeferredPublish& DeferredPublish::onAck(std::function<void()> callback) {
  ackCallback = std::move(callback);
  return *this;
}

DeferredPublish& DeferredPublish::onNack(std::function<void()> callback) {
  nackCallback = std::move(callback);
  return *this;
}

DeferredPublish& DeferredPublish::onLost(std::function<void()> callback) {
  lostCallback = std::move(callback);
  return *this;
}

DeferredPublish& DeferredPublish::onError(std::function<void(char const*)> callback) {
  // Nothing will ever report on a failed publish, so the error goes straight to the new callback
  // and is not stored.
  if (failed) {
    if (callback) callback(notSent);
    return *this;
  }
  errorCallback = std::move(callback);
  return *this;
}

DeferredPublish& DeferredPublish::onFinalize(std::function<void()> callback) {
  finalizeCallback = std::move(callback);
  // For a failed publish this runs the callback just registered; otherwise it waits for a report
  // or the destructor.
  if (failed) finalize();
  return *this;
}

void DeferredPublish::reportAck() {
  if (ackCallback) ackCallback();
  finalize();
}

void DeferredPublish::reportNack() {
  if (nackCallback) nackCallback();
  if (lostCallback) lostCallback();
  finalize();
}

void DeferredPublish::reportError(char const* message) {
  if (lostCallback) lostCallback();
  if (errorCallback) errorCallback(message);
  finalize();
}

void DeferredPublish::finalize() {
  // finalized is set only when a callback exists, so a finalize before onFinalize is registered
  // leaves a later call, such as the destructor, free to run it.
  if (finalized || !finalizeCallback) return;
  finalized = true;
  // Moved out first: the callback may register callbacks again or drop the last reference
  // to a caller that owns us.
  auto callback = std::move(finalizeCallback);
  finalizeCallback = nullptr;
  callback();
}

}  // namespace AMQP
