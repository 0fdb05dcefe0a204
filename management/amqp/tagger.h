#pragma once
// Puts a channel into publisher-confirm mode and numbers the messages published through
// it, as the broker does, so that its confirms can be matched to them. The channel sends the
// messages in the order they were published, and only once the broker has switched confirms
// on, so the n-th message published is the broker's delivery tag n; a confirm that cannot be
// for a message sent since then fails the connection (see Channel). Subclasses learn the
// outcome through the protected hooks; Reliable turns them into DeferredPublish callbacks.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace AMQP {

class Channel;
class Envelope;

class Tagger {
 public:
  // Throws std::runtime_error("could not enable publisher confirms") when the confirm
  // request cannot be sent on the channel.
  explicit Tagger(Channel& channel);
  virtual ~Tagger();
  Tagger(Tagger const&) = delete;
  Tagger& operator=(Tagger const&) = delete;

  // Returns the message's delivery tag, 0 when it could not be handed to the connection.
  uint64_t publish(std::string_view exchange, std::string_view routingKey,
                   Envelope const& envelope, int flags = 0);

 protected:
  // The broker confirmed (or rejected) the message with this tag, or with every tag up to
  // it when `multiple` is set.
  virtual void onAck(uint64_t /*deliveryTag*/, bool /*multiple*/) {}
  virtual void onNack(uint64_t /*deliveryTag*/, bool /*multiple*/) {}
  // The broker returned a mandatory message as unroutable.
  virtual void onReturned(uint64_t /*deliveryTag*/, char const* /*reason*/) {}
  // The channel failed; no confirm will arrive for any outstanding message.
  virtual void onFailed(char const* /*message*/) {}

  std::shared_ptr<bool> const& liveness() const { return alive; }

 private:
  friend class Channel;

  struct Mandatory {
    uint64_t tag;
    std::string exchange;
    std::string routingKey;
  };

  // Called by the channel.
  void handleAck(uint64_t deliveryTag, bool multiple);
  void handleNack(uint64_t deliveryTag, bool multiple);
  void handleReturn(std::string_view exchange, std::string_view routingKey, char const* reason);
  void handleError(char const* message);
  void detach() { channel = nullptr; }
  void forgetMandatory(uint64_t deliveryTag, bool multiple);

  Channel* channel;
  uint64_t current = 0;
  // Mandatory messages not yet confirmed, oldest first.
  std::deque<Mandatory> mandatoryPending;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

}  // namespace AMQP
