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

uint64_t Tagger::publish(std::string_view exchange, std::string_view routingKey,
                         Envelope const& envelope, int flags) {
  if (!channel || !channel->publish(exchange, routingKey, envelope, flags)) return 0;
  // The broker numbers every message on the channel from 1 once confirms are on; the
  // channel sends them in this order, and none before that.
  ++current;
  if (flags & AMQP::mandatory)
    mandatoryPending.push_back(Mandatory{current, std::string(exchange), std::string(routingKey)});
  return current;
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
  mandatoryPending.clear();
  onFailed(message);
}

}  // namespace AMQP
