#include "management/tcp_connection.h"

#include "management/amqp/byte_buffer.h"

namespace AMQP {

TcpConnection::TcpConnection(boost::asio::any_io_executor executor, ConnectionHandler* handler,
                             Address const& address, unsigned int timeout)
    : StorageConnection(executor, handler, address, timeout),
      Connection(handler, address.login(), address.vhost()) {
  // The callbacks are dropped by the transport's close, which runs before this object is
  // gone, so capturing `this` is safe.
  transport->start([this](char const* message) { Connection::fail(message); },
                   [this](char const* data, unsigned long size) -> unsigned long {
                     return static_cast<unsigned long>(Connection::parse(ByteBuffer(data, size)));
                   });
}

}  // namespace AMQP
