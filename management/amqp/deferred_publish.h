#pragma once
// The outcome of one confirmed publish. Exactly one of these sequences runs:
//   confirmed by the broker:                 onAck, onFinalize
//   rejected by the broker:                  onNack, onLost, onFinalize
//   returned, or channel/connection failed:  onLost, onError(reason), onFinalize
//   could not be handed to the connection:   onError("Frame could not be sent") and
//                                            onFinalize, each as soon as it is registered
// An outcome that was never settled runs onFinalize alone when the object is destroyed.
#include <functional>

namespace AMQP {

template <typename BASE>
class Reliable;

class DeferredPublish {
 public:
  explicit DeferredPublish(bool failed = false) : failed(failed) {}
  ~DeferredPublish();
  DeferredPublish(DeferredPublish const&) = delete;
  DeferredPublish& operator=(DeferredPublish const&) = delete;

  DeferredPublish& onAck(std::function<void()> callback);
  DeferredPublish& onNack(std::function<void()> callback);
  DeferredPublish& onLost(std::function<void()> callback);
  DeferredPublish& onError(std::function<void(char const*)> callback);
  DeferredPublish& onFinalize(std::function<void()> callback);

  // False for a publish that could not be handed to the connection.
  explicit operator bool() const { return !failed; }

 private:
  template <typename BASE>
  friend class Reliable;

  void reportAck();
  void reportNack();
  void reportError(char const* message);
  void finalize();

  bool failed;
  bool finalized = false;
  std::function<void()> ackCallback;
  std::function<void()> nackCallback;
  std::function<void()> lostCallback;
  std::function<void(char const*)> errorCallback;
  std::function<void()> finalizeCallback;
};

}  // namespace AMQP
