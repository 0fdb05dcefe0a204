#pragma once
// Puts a channel into publisher-confirm mode and numbers the messages published through
// it, as the broker does, so that its confirms can be matched to them. A message is sent,
// and gets its number, only once the broker has switched confirms on; a confirm that cannot
// be for a message sent since then fails the connection (see Channel). Subclasses learn the
// numbers and the outcome through the protected hooks; Reliable turns them into
// DeferredPublish callbacks.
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

  // False when the message could not be handed to the channel. Messages are sent in the
  // order they were published; onWritten gives each one's delivery tag when it is sent.
  bool publish(std::string_view exchange, std::string_view routingKey, Envelope const& envelope,
               int flags = 0);

 protected:
  // The oldest message published and not yet sent went to the connection with this tag.
  virtual void onWritten(uint64_t /*deliveryTag*/) {}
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
  struct Outgoing {
    bool mandatory;
    std::string exchange;
    std::string routingKey;
  };

  // Called by the channel.
  void handleWritten(uint64_t deliveryTag);
  void handleAck(uint64_t deliveryTag, bool multiple);
  void handleNack(uint64_t deliveryTag, bool multiple);
  void handleReturn(std::string_view exchange, std::string_view routingKey, char const* reason);
  void handleError(char const* message);
  void detach() { channel = nullptr; }
  void forgetMandatory(uint64_t deliveryTag, bool multiple);

  Channel* channel;
  // Messages published and not yet sent, oldest first.
  std::deque<Outgoing> outgoing;
  // Mandatory messages not yet confirmed, oldest first.
  std::deque<Mandatory> mandatoryPending;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

}  // namespace AMQP
