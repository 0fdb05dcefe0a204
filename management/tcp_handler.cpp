/*
 * Routes AMQP library events to the attached transport: outgoing bytes are sent on it, and an
 * error or close shuts it before the user's callback runs.
 */
#include "management/tcp_handler.h"

#include "management/storage_connection_imp.h"

namespace AMQP {

void TcpHandler::onData(Connection* /*connection*/, char const* buffer, size_t size) {
  if (transport) transport->send(buffer, size);
}

void TcpHandler::onError(Connection* /*connection*/, char const* message) {
  if (transport) transport->close();
  if (errorCallback) errorCallback(message);
}

void TcpHandler::onClosed(Connection* /*connection*/) {
  if (transport) transport->close();
  if (closedCallback) closedCallback();
}

}  // namespace AMQP
