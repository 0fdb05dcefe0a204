#include "management/amqp/connection.h"

#include <cstring>
#include <stdexcept>

#include "management/amqp/channel.h"
#include "management/amqp/framing.h"
#include "management/amqp/table_codec.h"

namespace AMQP {

namespace {

char const protocolHeader[] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};

// Incoming frames may be this large before the limit has been negotiated.
constexpr uint32_t handshakeFrameLimit = 131072;
// The largest frame size we agree to (the broker's own default), also when the broker sets
// no limit: a broker proposing more must not decide how much one frame makes us buffer.
constexpr uint32_t largestFrameMax = 131072;

uint32_t read32(unsigned char const* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Frees what librabbitmq decoded into it when the frame has been handled.
class PoolGuard {
 public:
  PoolGuard() { init_amqp_pool(&pool, 4096); }
  ~PoolGuard() { empty_amqp_pool(&pool); }
  PoolGuard(PoolGuard const&) = delete;
  PoolGuard& operator=(PoolGuard const&) = delete;
  amqp_pool_t* get() { return &pool; }

 private:
  amqp_pool_t pool;
};

bool offersPlain(amqp_bytes_t mechanisms) {
  std::string list = Framing::text(mechanisms);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(' ', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, "PLAIN") == 0) return true;
    start = end + 1;
  }
  return false;
}

Table clientProperties() {
  Table capabilities;
  capabilities.set("authentication_failure_close", true);
  capabilities.set("publisher_confirms", true);
  capabilities.set("connection.blocked", true);
  Table properties;
  properties.set("product", "palinor-gateway");
  properties.set("platform", "C++17");
  properties.set("capabilities", capabilities);
  return properties;
}

}  // namespace

Connection::Connection(ConnectionHandler* handler, Login const& login, std::string const& vhost)
    : handler(handler), credentials(login), virtualHost(vhost) {
  handler->onData(this, protocolHeader, sizeof protocolHeader);
}

Connection::~Connection() {
  *alive = false;
  if (state == State::Ready && !closeRequested) {
    // Say goodbye if the transport can still carry it; nothing waits for the answer.
    amqp_connection_close_t close{AMQP_REPLY_SUCCESS, amqp_empty_bytes, 0, 0};
    state = State::Closing;
    sendNow(Framing::method(0, AMQP_CONNECTION_CLOSE_METHOD, &close));
  }
  for (auto& entry : channels) entry.second->detach();
}

uint64_t Connection::parse(ByteBuffer const& buffer) { return parse(buffer.data(), buffer.size()); }

uint64_t Connection::parse(char const* buffer, size_t size) {
  auto token = alive;
  auto const* data = reinterpret_cast<unsigned char const*>(buffer);
  size_t used = 0;
  expectedBytes = Framing::headerSize;
  while (state != State::Closed) {
    size_t remaining = size - used;
    if (state == State::Protocol && remaining >= 4 && std::memcmp(data + used, "AMQP", 4) == 0) {
      // The broker answers a protocol header it does not speak with the one it does.
      reportError("the broker does not support AMQP 0-9-1");
      return size;
    }
    if (remaining < Framing::headerSize) {
      expectedBytes = static_cast<uint32_t>(Framing::headerSize);
      break;
    }
    uint8_t type = data[used];
    uint16_t channel = static_cast<uint16_t>(data[used + 1] << 8 | data[used + 2]);
    uint32_t length = read32(data + used + 3);
    uint32_t limit = state == State::Protocol || state == State::Handshake ? handshakeFrameLimit
                                                                           : frameMax;
    if (length > limit - Framing::overhead) {
      reportError("received a frame larger than the negotiated maximum");
      return size;
    }
    size_t total = Framing::overhead + length;
    if (remaining < total) {
      expectedBytes = static_cast<uint32_t>(total);
      break;
    }
    if (data[used + total - 1] != Framing::frameEnd) {
      reportError("received a frame without its frame-end octet");
      return size;
    }
    try {
      processFrame(type, channel, buffer + used + Framing::headerSize, length);
    } catch (std::exception const& error) {
      if (!*token) return used + total;
      reportError(error.what());
      return size;
    }
    used += total;
    if (!*token) return used;
  }
  return used;
}

void Connection::processFrame(uint8_t type, uint16_t channel, char const* payload, size_t size) {
  if (type == Framing::heartbeatFrame) {
    handler->onHeartbeat(this);
    return;
  }
  if (type != Framing::methodFrame && type != Framing::headerFrame && type != Framing::bodyFrame)
    throw std::runtime_error("received a frame of unknown type");

  PoolGuard pool;
  if (channel == 0) {
    if (type != Framing::methodFrame) throw std::runtime_error("received content on channel 0");
    void* decoded = nullptr;
    amqp_method_number_t id = Framing::decodeMethod(payload, size, pool.get(), &decoded);
    processMethod(id, decoded);
    return;
  }
  if (state != State::Ready && state != State::Closing)
    throw std::runtime_error("received a channel frame before the connection was open");
  auto it = channels.find(channel);
  if (type == Framing::methodFrame) {
    void* decoded = nullptr;
    amqp_method_number_t id = Framing::decodeMethod(payload, size, pool.get(), &decoded);
    // Frames for a channel that is gone (a close-ok after its destruction) are dropped.
    if (it != channels.end()) it->second->processMethod(id, decoded);
  } else if (type == Framing::headerFrame) {
    uint64_t bodySize = Framing::decodeHeader(payload, size, pool.get());
    if (it != channels.end()) it->second->processHeader(bodySize);
  } else if (it != channels.end()) {
    it->second->processBody(size);
  }
}

void Connection::processMethod(uint32_t method, void* decoded) {
  switch (method) {
    case AMQP_CONNECTION_START_METHOD:
      if (state != State::Protocol) break;
      onStart(decoded);
      return;
    case AMQP_CONNECTION_TUNE_METHOD:
      if (state != State::Handshake) break;
      onTune(decoded);
      return;
    case AMQP_CONNECTION_OPEN_OK_METHOD:
      if (state != State::Handshake) break;
      onOpenOk();
      return;
    case AMQP_CONNECTION_CLOSE_METHOD:
      onCloseFromBroker(decoded);
      return;
    case AMQP_CONNECTION_CLOSE_OK_METHOD:
      if (state != State::Closing) break;
      onCloseOk();
      return;
    case AMQP_CONNECTION_BLOCKED_METHOD: {
      std::string reason = Framing::text(static_cast<amqp_connection_blocked_t*>(decoded)->reason);
      handler->onBlocked(this, reason.c_str());
      return;
    }
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      handler->onUnblocked(this);
      return;
    default:
      break;
  }
  throw std::runtime_error(std::string("received an unexpected ") + amqp_method_name(method));
}

void Connection::onStart(void* decoded) {
  auto* start = static_cast<amqp_connection_start_t*>(decoded);
  if (start->version_major != 0 || start->version_minor != 9)
    throw std::runtime_error("the broker does not support AMQP 0-9-1");
  if (!offersPlain(start->mechanisms))
    throw std::runtime_error("the broker does not offer PLAIN authentication");

  Table server = TableCodec::fromAmqp(start->server_properties);
  Table client = clientProperties();
  auto token = alive;
  handler->onProperties(this, server, client);
  if (!*token || state != State::Protocol) return;

  PoolGuard pool;
  std::string response = credentials.saslPlain();
  std::string mechanism = "PLAIN";
  std::string locale = "en_US";
  amqp_connection_start_ok_t startOk{};
  startOk.client_properties = TableCodec::toAmqp(client, pool.get());
  startOk.mechanism = Framing::bytes(mechanism);
  startOk.response = Framing::bytes(response);
  startOk.locale = Framing::bytes(locale);
  state = State::Handshake;
  sendNow(Framing::method(0, AMQP_CONNECTION_START_OK_METHOD, &startOk));
}

void Connection::onTune(void* decoded) {
  auto* tune = static_cast<amqp_connection_tune_t*>(decoded);
  channelMax = tune->channel_max == 0 ? 65535 : tune->channel_max;
  frameMax = tune->frame_max == 0 || tune->frame_max > largestFrameMax ? largestFrameMax
                                                                        : tune->frame_max;
  if (frameMax < 4096) throw std::runtime_error("the broker proposes a frame size below 4096");
  auto token = alive;
  uint16_t heartbeat = handler->onNegotiate(this, tune->heartbeat);
  if (!*token || state != State::Handshake) return;

  amqp_connection_tune_ok_t tuneOk{channelMax, frameMax, heartbeat};
  sendNow(Framing::method(0, AMQP_CONNECTION_TUNE_OK_METHOD, &tuneOk));
  if (!*token || state != State::Handshake) return;
  amqp_connection_open_t open{};
  open.virtual_host = Framing::bytes(virtualHost);
  open.capabilities = amqp_empty_bytes;
  open.insist = 0;
  sendNow(Framing::method(0, AMQP_CONNECTION_OPEN_METHOD, &open));
}

void Connection::onOpenOk() {
  state = State::Ready;
  auto token = alive;
  // What the channels produced so far goes first, so that nothing overtakes it.
  flushQueue();
  if (!*token || state != State::Ready) return;
  handler->onReady(this);
  if (!*token) return;
  if (closeRequested && state == State::Ready) sendClose();
}

void Connection::onCloseFromBroker(void* decoded) {
  auto* close = static_cast<amqp_connection_close_t*>(decoded);
  std::string text = Framing::text(close->reply_text);
  if (text.empty()) text = "connection closed by the broker";
  bool wasClosing = state == State::Closing;
  amqp_connection_close_ok_t ok{0};
  auto token = alive;
  sendNow(Framing::method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok));
  if (!*token) return;
  if (wasClosing && close->reply_code == AMQP_REPLY_SUCCESS) {
    // Both sides closed at once.
    onCloseOk();
    return;
  }
  reportError(text.c_str());
}

void Connection::onCloseOk() {
  state = State::Closed;
  queue.clear();
  auto token = alive;
  failChannels("connection closed");
  if (!*token) return;
  handler->onClosed(this);
}

uint16_t Connection::attach(Channel* channel) {
  if (!usable() || closeRequested || nextChannel == 0 || nextChannel > channelMax) return 0;
  uint16_t id = nextChannel++;
  channels[id] = channel;
  return id;
}

void Connection::detach(uint16_t id) { channels.erase(id); }

bool Connection::send(std::string frame) {
  switch (state) {
    case State::Protocol:
    case State::Handshake:
      if (closeRequested) return false;
      queue.push_back(std::move(frame));
      return true;
    case State::Ready:
      if (closeRequested) return false;
      sendNow(frame);
      return true;
    default:
      return false;
  }
}

void Connection::sendNow(std::string const& frame) { handler->onData(this, frame.data(), frame.size()); }

void Connection::flushQueue() {
  auto frames = std::move(queue);
  queue.clear();
  auto token = alive;
  for (auto const& frame : frames) {
    sendNow(frame);
    if (!*token || state != State::Ready) return;
  }
}

void Connection::sendClose() {
  amqp_connection_close_t close{AMQP_REPLY_SUCCESS, amqp_empty_bytes, 0, 0};
  state = State::Closing;
  sendNow(Framing::method(0, AMQP_CONNECTION_CLOSE_METHOD, &close));
}

bool Connection::close() {
  if (closeRequested || state == State::Closing || state == State::Closed) return false;
  if (state == State::Ready) {
    sendClose();
  } else {
    // Sent once the handshake is done, after what the channels queued so far.
    closeRequested = true;
  }
  return true;
}

bool Connection::heartbeat() {
  // Heartbeats exist only once the connection has been tuned.
  if (state != State::Ready && state != State::Closing) return false;
  sendNow(Framing::heartbeat());
  return true;
}

bool Connection::fail(char const* message) {
  if (state == State::Closed) return false;
  state = State::Closed;
  queue.clear();
  failChannels(message);
  return true;
}

void Connection::failChannels(char const* message) {
  auto token = alive;
  std::vector<uint16_t> ids;
  for (auto const& entry : channels) ids.push_back(entry.first);
  for (uint16_t id : ids) {
    auto it = channels.find(id);
    if (it == channels.end()) continue;
    it->second->reportError(message);
    if (!*token) return;
  }
}

void Connection::reportError(char const* message) {
  auto token = alive;
  std::string text(message);
  if (!fail(text.c_str()) || !*token) return;
  handler->onError(this, text.c_str());
}

}  // namespace AMQP
