#pragma once
// The connection handler that couples an AMQP::TcpConnection to its transport: bytes the
// library wants sent are queued on the transport, and the library's error and close reports
// close the transport before they are passed on to the user's callbacks.
//
// One handler serves one connection at a time; its user keeps it alive for at least as long
// as the connection (declare it before the connection).
#include <functional>

#include "management/amqp/connection_handler.h"

namespace AMQP {

namespace ASIO_TCP {
class StorageConnection;
class StorageConnectionImp;
}  // namespace ASIO_TCP

class TcpHandler : public ConnectionHandler {
 public:
  // Called with the library's error text after the transport was closed.
  std::function<void(char const*)> errorCallback;
  // Called after the transport was closed at the end of the library's orderly close.
  std::function<void()> closedCallback;

  void onData(Connection* connection, char const* buffer, size_t size) override;
  void onError(Connection* connection, char const* message) override;
  void onClosed(Connection* connection) override;

 private:
  friend class ASIO_TCP::StorageConnection;

  // The connection's transport is reached through this link rather than by converting the
  // connection pointer: the library also calls the handler while the connection part is
  // still being built or already being destroyed, when that conversion is not allowed.
  void attach(ASIO_TCP::StorageConnectionImp* imp) { transport = imp; }
  void detach(ASIO_TCP::StorageConnectionImp* imp) {
    if (transport == imp) transport = nullptr;
  }

  ASIO_TCP::StorageConnectionImp* transport = nullptr;
};

}  // namespace AMQP
