/*
 * Ties the transport's lifetime to the connection base: the constructor creates the transport and
 * hands it to a TcpHandler, and the destructor closes it before detaching it. A handler of any
 * other type is never given the transport.
 */
#include "management/storage_connection.h"

#include "management/tcp_handler.h"

namespace AMQP::ASIO_TCP {

StorageConnection::StorageConnection(boost::asio::any_io_executor const& executor,
                                     ConnectionHandler* handler, Address const& address,
                                     uint32_t timeout)
    : transport(std::make_shared<StorageConnectionImp>(executor, address, timeout)),
      handler(handler) {
  if (auto* tcp = dynamic_cast<TcpHandler*>(handler)) tcp->attach(transport.get());
}

StorageConnection::~StorageConnection() {
  transport->close();
  if (auto* tcp = dynamic_cast<TcpHandler*>(handler)) tcp->detach(transport.get());
}

}  // namespace AMQP::ASIO_TCP
