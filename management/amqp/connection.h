#pragma once
// One AMQP 0-9-1 client connection, driven entirely through its handler: the protocol
// header goes to ConnectionHandler::onData as soon as the connection is built, and every
// byte received from the broker is handed to parse. Frames that channels produce before
// the handshake is complete are kept and sent, in order, once the broker has opened the
// virtual host.
//
// Not thread-safe: use one connection and its channels from one thread or strand.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "management/amqp/byte_buffer.h"
#include "management/amqp/connection_handler.h"
#include "management/amqp/login.h"

namespace AMQP {

class Channel;

class Connection {
 public:
  Connection(ConnectionHandler* handler, Login const& login, std::string const& vhost);
  // Sends a close to the broker (through onData) when the connection is still open, and
  // cuts the channels loose.
  virtual ~Connection();
  Connection(Connection const&) = delete;
  Connection& operator=(Connection const&) = delete;

  // Processes the complete frames at the start of the bytes and returns how many bytes
  // they took; an incomplete frame at the end is left for the next call, with more bytes.
  // A frame whose header announces more than the negotiated maximum (at most 131072 bytes,
  // whatever the broker proposes) fails the connection as soon as its header is in.
  uint64_t parse(ByteBuffer const& buffer);
  uint64_t parse(char const* buffer, size_t size);

  // Marks the connection closed because its transport failed: every channel and pending
  // publish learns the message, the handler's onError is not called. False when the
  // connection was already closed.
  bool fail(char const* message);

  // Starts the orderly close (sent after the handshake when that is not done yet); the
  // handler's onClosed follows the broker's confirmation. False when already closing.
  bool close();

  // Sends a heartbeat frame; false when the connection is not open.
  bool heartbeat();

  // The number of bytes the parser needs before it can process the next frame.
  uint32_t expected() const { return expectedBytes; }
  uint32_t maxFrame() const { return frameMax; }
  // Handshake done, not closing.
  bool ready() const { return state == State::Ready; }
  // Neither closing nor closed.
  bool usable() const { return state != State::Closing && state != State::Closed; }
  bool closed() const { return state == State::Closed; }
  Login const& login() const { return credentials; }
  std::string const& vhost() const { return virtualHost; }

 private:
  friend class Channel;

  enum class State { Protocol, Handshake, Ready, Closing, Closed };

  // Channel side.
  uint16_t attach(Channel* channel);
  void detach(uint16_t id);
  bool send(std::string frame);

  // Parser side.
  void processFrame(uint8_t type, uint16_t channel, char const* payload, size_t size);
  void processMethod(uint32_t method, void* decoded);
  void onStart(void* decoded);
  void onTune(void* decoded);
  void onOpenOk();
  void onCloseFromBroker(void* decoded);
  void onCloseOk();
  void sendNow(std::string const& frame);
  void flushQueue();
  void sendClose();
  void failChannels(char const* message);
  // A failure found by the connection itself: fail, then the handler's onError.
  void reportError(char const* message);

  ConnectionHandler* handler;
  Login credentials;
  std::string virtualHost;
  State state = State::Protocol;
  bool closeRequested = false;
  uint32_t frameMax = 4096;
  uint16_t channelMax = 2047;
  uint16_t nextChannel = 1;
  uint32_t expectedBytes = 7;
  std::map<uint16_t, Channel*> channels;
  // Frames held back until the handshake is done.
  std::vector<std::string> queue;
  // Cleared by the destructor; lets code that called out to the user find out whether the
  // connection still exists.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

}  // namespace AMQP
