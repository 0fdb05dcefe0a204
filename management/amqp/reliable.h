#pragma once
// Publisher confirms with one DeferredPublish per message:
//
//   AMQP::Reliable<AMQP::Tagger> reliable(channel);
//   reliable.publish("exchange", "key", envelope)
//       .onAck([] { ... }).onNack([] { ... }).onLost([] { ... })
//       .onError([](char const* message) { ... }).onFinalize([] { ... });
//
// The reference that publish returns stays valid until the message is settled, or for a
// publish that could not be sent, until the next publish. Destroying the Reliable runs
// onFinalize of every message that is still unsettled.
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "management/amqp/deferred_publish.h"
#include "management/amqp/envelope.h"
#include "management/amqp/tagger.h"

namespace AMQP {

template <typename BASE = Tagger>
class Reliable : public BASE {
 public:
  template <typename... Args>
  explicit Reliable(Args&&... args) : BASE(std::forward<Args>(args)...) {}
  ~Reliable() override = default;

  DeferredPublish& publish(std::string_view exchange, std::string_view routingKey,
                           Envelope const& envelope, int flags = 0) {
    uint64_t tag = BASE::publish(exchange, routingKey, envelope, flags);
    if (tag == 0) {
      failed = std::make_shared<DeferredPublish>(true);
      return *failed;
    }
    auto& handler = handlers[tag];
    handler = std::make_shared<DeferredPublish>();
    return *handler;
  }

  // Messages published and not settled yet.
  size_t unacknowledged() const { return handlers.size(); }

 protected:
  void onAck(uint64_t deliveryTag, bool multiple) override {
    settle(deliveryTag, multiple, [](DeferredPublish& handler) { handler.reportAck(); });
  }

  void onNack(uint64_t deliveryTag, bool multiple) override {
    settle(deliveryTag, multiple, [](DeferredPublish& handler) { handler.reportNack(); });
  }

  void onReturned(uint64_t deliveryTag, char const* reason) override {
    settle(deliveryTag, false, [reason](DeferredPublish& handler) { handler.reportError(reason); });
  }

  void onFailed(char const* message) override {
    // The callbacks may publish again or destroy this object; work on our own copy.
    auto pending = std::move(handlers);
    handlers.clear();
    for (auto& entry : pending) entry.second->reportError(message);
  }

 private:
  template <typename Report>
  void settle(uint64_t deliveryTag, bool multiple, Report report) {
    auto alive = this->liveness();
    if (!multiple) {
      auto it = handlers.find(deliveryTag);
      if (it == handlers.end()) return;
      auto handler = std::move(it->second);
      handlers.erase(it);
      report(*handler);
      return;
    }
    // With `multiple`, tag 0 stands for every outstanding message.
    while (*alive && !handlers.empty() &&
           (deliveryTag == 0 || handlers.begin()->first <= deliveryTag)) {
      auto handler = std::move(handlers.begin()->second);
      handlers.erase(handlers.begin());
      report(*handler);
    }
  }

  std::map<uint64_t, std::shared_ptr<DeferredPublish>> handlers;
  std::shared_ptr<DeferredPublish> failed;
};

}  // namespace AMQP
