#pragma once
// What a connection needs from its user: somewhere to send bytes, and notifications. The
// connection does no input or output of its own; every byte sequence it wants sent goes
// to onData, and the user feeds received bytes to Connection::parse.
#include <cstddef>
#include <cstdint>

#include "management/amqp/table.h"

namespace AMQP {

class Connection;

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;

  // The broker's properties have arrived; `client` holds the properties that will be sent
  // back and may be changed.
  virtual void onProperties(Connection* /*connection*/, Table const& /*server*/, Table& /*client*/) {}

  // The broker proposes a heartbeat interval in seconds; the return value is the interval
  // to use, 0 for none. Heartbeats are declined unless this is overridden, in which case the
  // user has to call Connection::heartbeat often enough.
  virtual uint16_t onNegotiate(Connection* /*connection*/, uint16_t /*interval*/) { return 0; }

  // Bytes to send to the broker, in order.
  virtual void onData(Connection* connection, char const* buffer, size_t size) = 0;

  // The broker sent a heartbeat.
  virtual void onHeartbeat(Connection* /*connection*/) {}

  // The connection failed on its own account (a protocol error or the broker closing it with
  // a reason). Not called for Connection::fail.
  virtual void onError(Connection* /*connection*/, char const* /*message*/) {}

  // Login and virtual host were accepted.
  virtual void onReady(Connection* /*connection*/) {}

  // The close that Connection::close started was confirmed by the broker.
  virtual void onClosed(Connection* /*connection*/) {}

  // The broker stopped (and later resumed) reading from this connection.
  virtual void onBlocked(Connection* /*connection*/, char const* /*reason*/) {}
  virtual void onUnblocked(Connection* /*connection*/) {}
};

}  // namespace AMQP
