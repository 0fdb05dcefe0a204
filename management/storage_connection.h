#pragma once
// Base of AMQP::TcpConnection that owns the transport. Declared before the AMQP connection
// part, it is built before it (the connection hands over its protocol header while it is
// being built) and destroyed after it (the connection may hand over close frames while it
// is being destroyed).
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "management/amqp/address.h"
#include "management/storage_connection_imp.h"

namespace AMQP {

class ConnectionHandler;

namespace ASIO_TCP {

class StorageConnection {
 public:
  // Attaches the transport to `handler` when it is an AMQP::TcpHandler, so that the bytes
  // the connection part produces reach it from the first one on.
  StorageConnection(boost::asio::any_io_executor const& executor, ConnectionHandler* handler,
                    Address const& address, uint32_t timeout);
  // Closes the transport and detaches it from the handler; operations still in flight
  // finish on their own without calling back.
  ~StorageConnection();
  StorageConnection(StorageConnection const&) = delete;
  StorageConnection& operator=(StorageConnection const&) = delete;

  std::shared_ptr<StorageConnectionImp> const transport;

 private:
  ConnectionHandler* const handler;
};

}  // namespace ASIO_TCP
}  // namespace AMQP
