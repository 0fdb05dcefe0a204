#pragma once
// An AMQP connection that owns its transport: the TCP connect (TLS for an "amqps" address)
// starts as soon as it is built, and every network failure later reaches the library as
// Connection::fail with the Gateway::Error text ("ERR_CONNECT [...]", "ERR_READ [...]", ...).
// Destroying it closes the transport; nothing is called back afterwards.
//
// Everything runs on the executor given to the constructor, which must be a strand (or an
// executor of a single-threaded context).
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/core/noncopyable.hpp>

#include "management/amqp/address.h"
#include "management/amqp/connection.h"
#include "management/storage_connection.h"

namespace AMQP {

class TcpConnection : private boost::noncopyable,
                      public ASIO_TCP::StorageConnection,
                      public Connection {
 public:
  // `handler` is normally an AMQP::TcpHandler; `timeout` (seconds) bounds the TCP connect
  // and the TLS handshake together. Throws only when the TLS context cannot be made.
  TcpConnection(boost::asio::any_io_executor executor, ConnectionHandler* handler,
                Address const& address, unsigned int timeout);
};

}  // namespace AMQP
