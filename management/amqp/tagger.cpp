#include "management/amqp/tagger.h"

#include <stdexcept>

#include "management/amqp/channel.h"
#include "management/amqp/flags.h"

namespace AMQP {

Tagger::Tagger(Channel& channel) : channel(&channel) {
  if (channel.confirms || !channel.confirmSelect())
    throw std::runtime_error("could not enable publisher confirms");
  channel.attachTagger(this);
}

Tagger::~Tagger() {
  *alive = false;
  if (channel) channel->detachTagger();
}

bool Tagger::publish(std::string_view exchange, std::string_view routingKey,
                     Envelope const& envelope, int flags) {
  if (!channel) return false;
  // Recorded first: the channel sends the message at once when confirms are on already.
  outgoing.push_back(
      Outgoing{(flags & AMQP::mandatory) != 0, std::string(exchange), std::string(routingKey)});
  if (channel->publish(exchange, routingKey, envelope, flags)) return true;
  outgoing.pop_back();
  return false;
}

void Tagger::handleWritten(uint64_t deliveryTag) {
  // Empty only for a message published through an earlier tagger of the channel.
  if (outgoing.empty()) return;
  Outgoing next = std::move(outgoing.front());
  outgoing.pop_front();
  if (next.mandatory)
    mandatoryPending.push_back(
        Mandatory{deliveryTag, std::move(next.exchange), std::move(next.routingKey)});
  onWritten(deliveryTag);
}

void Tagger::forgetMandatory(uint64_t deliveryTag, bool multiple) {
  for (auto it = mandatoryPending.begin(); it != mandatoryPending.end();) {
    if (it->tag == deliveryTag || (multiple && (deliveryTag == 0 || it->tag < deliveryTag)))
      it = mandatoryPending.erase(it);
    else
      ++it;
  }
}

void Tagger::handleAck(uint64_t deliveryTag, bool multiple) {
  forgetMandatory(deliveryTag, multiple);
  onAck(deliveryTag, multiple);
}

void Tagger::handleNack(uint64_t deliveryTag, bool multiple) {
  forgetMandatory(deliveryTag, multiple);
  onNack(deliveryTag, multiple);
}

void Tagger::handleReturn(std::string_view exchange, std::string_view routingKey,
                          char const* reason) {
  // A return carries no delivery tag, but it comes before the confirm of its message and
  // whether a message is routable depends only on its exchange and routing key: it belongs
  // to the oldest unconfirmed mandatory message with the same two.
  for (auto it = mandatoryPending.begin(); it != mandatoryPending.end(); ++it) {
    if (it->exchange == exchange && it->routingKey == routingKey) {
      uint64_t tag = it->tag;
      mandatoryPending.erase(it);
      onReturned(tag, reason);
      return;
    }
  }
}

void Tagger::handleError(char const* message) {
  outgoing.clear();
  mandatoryPending.clear();
  onFailed(message);
}

}  // namespace AMQP
