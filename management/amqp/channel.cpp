#include "management/amqp/channel.h"

#include <stdexcept>

#include "management/amqp/connection.h"
#include "management/amqp/envelope.h"
#include "management/amqp/flags.h"
#include "management/amqp/framing.h"
#include "management/amqp/tagger.h"

namespace AMQP {

Channel::Channel(Connection* connection) : connection(connection) {
  channelId = connection->attach(this);
  if (channelId == 0) {
    this->connection = nullptr;
    state = State::Closed;
    return;
  }
  amqp_channel_open_t open{amqp_empty_bytes};
  if (!connection->send(Framing::method(channelId, AMQP_CHANNEL_OPEN_METHOD, &open))) {
    state = State::Closed;
  }
}

Channel::~Channel() {
  *alive = false;
  if (confirms) confirms->detach();
  if (!connection) return;
  if ((state == State::Opening || state == State::Ready) && connection->usable()) {
    // Frames still held back for an opening channel are dropped: nobody waits for them.
    amqp_channel_close_t close{AMQP_REPLY_SUCCESS, amqp_empty_bytes, 0, 0};
    connection->send(Framing::method(channelId, AMQP_CHANNEL_CLOSE_METHOD, &close));
  }
  connection->detach(channelId);
}

void Channel::onReady(std::function<void()> callback) {
  if (state == State::Ready) {
    if (callback) callback();
    return;
  }
  readyCallback = std::move(callback);
}

void Channel::onError(std::function<void(char const*)> callback) {
  errorCallback = std::move(callback);
}

bool Channel::usable() const {
  return (state == State::Opening || state == State::Ready) && connection && connection->usable();
}

bool Channel::close() {
  if (!usable()) return false;
  // The close goes out before anything that still waits for confirms to be switched on.
  waiting.clear();
  amqp_channel_close_t close{AMQP_REPLY_SUCCESS, amqp_empty_bytes, 0, 0};
  bool sent = send(Framing::method(channelId, AMQP_CHANNEL_CLOSE_METHOD, &close));
  state = State::Closing;
  return sent;
}

bool Channel::send(std::string frame) {
  switch (state) {
    case State::Opening:
      queue.push_back(std::move(frame));
      return true;
    case State::Ready:
      return connection && connection->send(std::move(frame));
    default:
      return false;
  }
}

bool Channel::confirmSelect() {
  if (!usable()) return false;
  if (confirmMode != Confirms::Off) return true;
  amqp_confirm_select_t select{0};
  if (!send(Framing::method(channelId, AMQP_CONFIRM_SELECT_METHOD, &select))) return false;
  confirmMode = Confirms::Requested;
  return true;
}

bool Channel::publish(std::string_view exchange, std::string_view routingKey,
                      Envelope const& envelope, int flags) {
  if (!usable() || confirmMode == Confirms::Off) return false;
  std::string exchangeName(exchange);
  std::string key(routingKey);
  amqp_basic_publish_t method{};
  method.exchange = Framing::bytes(exchangeName);
  method.routing_key = Framing::bytes(key);
  method.mandatory = (flags & AMQP::mandatory) ? 1 : 0;
  method.immediate = (flags & AMQP::immediate) ? 1 : 0;

  amqp_basic_properties_t properties{};
  if (envelope.hasContentType()) {
    properties._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    properties.content_type = Framing::bytes(envelope.contentType());
  }
  if (envelope.hasContentEncoding()) {
    properties._flags |= AMQP_BASIC_CONTENT_ENCODING_FLAG;
    properties.content_encoding = Framing::bytes(envelope.contentEncoding());
  }
  if (envelope.hasDeliveryMode()) {
    properties._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.delivery_mode = envelope.deliveryMode();
  }

  std::string frames;
  try {
    frames = Framing::method(channelId, AMQP_BASIC_PUBLISH_METHOD, &method);
    frames += Framing::header(channelId, envelope.bodySize(), properties);
  } catch (std::exception const&) {
    return false;
  }
  // The method, its header and its body go out as one piece.
  Framing::appendBody(frames, channelId, envelope.body(), envelope.bodySize(),
                      connection->maxFrame());
  // A message sent before the broker has switched confirms on would be numbered by the
  // broker differently, or not at all, and a confirm for it would mean nothing.
  if (confirmMode != Confirms::On) {
    waiting.push_back(std::move(frames));
    return true;
  }
  return writePublish(std::move(frames));
}

bool Channel::writePublish(std::string frames) {
  if (state != State::Ready || !connection || !connection->send(std::move(frames))) return false;
  ++written;
  return true;
}

void Channel::checkConfirm(char const* method, uint64_t deliveryTag, bool multiple) const {
  if (confirmMode != Confirms::On)
    throw std::runtime_error(std::string("received ") + method +
                             " before publisher confirms were enabled");
  // With `multiple`, tag 0 stands for every message outstanding.
  if (deliveryTag > written || (deliveryTag == 0 && (!multiple || written == 0)))
    throw std::runtime_error(std::string("received ") + method + " for delivery tag " +
                             std::to_string(deliveryTag) + ", which was never published");
}

void Channel::flushQueue() {
  auto frames = std::move(queue);
  queue.clear();
  for (auto& frame : frames) {
    if (!connection || !connection->send(std::move(frame))) return;
  }
}

void Channel::processMethod(uint32_t method, void* decoded) {
  switch (method) {
    case AMQP_CHANNEL_OPEN_OK_METHOD:
      if (state == State::Opening) {
        state = State::Ready;
        flushQueue();
        if (readyCallback) {
          auto callback = std::move(readyCallback);
          readyCallback = nullptr;
          callback();
        }
      } else if (state == State::Closing) {
        // Closed while it was opening: the queue ends with the close.
        flushQueue();
      }
      return;
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* close = static_cast<amqp_channel_close_t*>(decoded);
      amqp_channel_close_ok_t ok{0};
      if (connection) connection->send(Framing::method(channelId, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok));
      std::string text = Framing::text(close->reply_text);
      if (text.empty()) text = "channel closed by the broker";
      reportError(text.c_str());
      return;
    }
    case AMQP_CHANNEL_CLOSE_OK_METHOD:
      if (state == State::Closed) return;
      state = State::Closed;
      queue.clear();
      waiting.clear();
      if (confirms) confirms->handleError("channel closed");
      return;
    case AMQP_CONFIRM_SELECT_OK_METHOD: {
      // Only the answer to our request counts, and the request goes out once the broker has
      // opened the channel.
      if (state != State::Ready || confirmMode != Confirms::Requested) return;
      confirmMode = Confirms::On;
      auto frames = std::move(waiting);
      waiting.clear();
      auto token = alive;
      for (auto& frame : frames) {
        if (!writePublish(std::move(frame)) || !*token) return;
      }
      return;
    }
    case AMQP_BASIC_ACK_METHOD: {
      auto* ack = static_cast<amqp_basic_ack_t*>(decoded);
      checkConfirm("basic.ack", ack->delivery_tag, ack->multiple != 0);
      if (confirms) confirms->handleAck(ack->delivery_tag, ack->multiple != 0);
      return;
    }
    case AMQP_BASIC_NACK_METHOD: {
      auto* nack = static_cast<amqp_basic_nack_t*>(decoded);
      checkConfirm("basic.nack", nack->delivery_tag, nack->multiple != 0);
      if (confirms) confirms->handleNack(nack->delivery_tag, nack->multiple != 0);
      return;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      auto* ret = static_cast<amqp_basic_return_t*>(decoded);
      // The returned message follows as a header and body, which are skipped.
      expectHeader = true;
      skipBody = 0;
      std::string text = Framing::text(ret->reply_text);
      if (text.empty()) text = "message returned by the broker";
      if (confirms)
        confirms->handleReturn(Framing::text(ret->exchange), Framing::text(ret->routing_key),
                               text.c_str());
      return;
    }
    default:
      // Nothing else is expected on a publishing channel.
      return;
  }
}

void Channel::processHeader(uint64_t bodySize) {
  if (!expectHeader) return;
  expectHeader = false;
  skipBody = bodySize;
}

void Channel::processBody(size_t size) { skipBody = size >= skipBody ? 0 : skipBody - size; }

void Channel::reportError(char const* message) {
  if (state == State::Closed) return;
  state = State::Closed;
  queue.clear();
  waiting.clear();
  readyCallback = nullptr;
  auto token = alive;
  if (confirms) confirms->handleError(message);
  if (!*token) return;
  if (errorCallback) errorCallback(message);
}

void Channel::detach() {
  connection = nullptr;
  state = State::Closed;
  queue.clear();
  waiting.clear();
}

}  // namespace AMQP
