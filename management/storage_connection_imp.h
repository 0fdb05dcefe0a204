#pragma once
// The byte pump beneath one AMQP connection: one connect, a continuous read loop, an
// ordered queue of writes, and close. Every pending operation holds a shared pointer to the
// pump, so the TCP/TLS client and the buffers it uses stay alive until the operation has
// ended, even when the owning connection is gone; a completion that finds the pump closed
// does nothing.
//
// All operations and completions run on the executor given to the constructor (a strand).
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/error.h"
#include "management/amqp/address.h"
#include "src/tcp/tcp_client.h"

namespace AMQP::ASIO_TCP {

class StorageConnectionImp : public std::enable_shared_from_this<StorageConnectionImp> {
 public:
  using ErrorCallback = std::function<void(char const*)>;
  using DataCallback = std::function<unsigned long(char const*, unsigned long)>;

  // Engages the TLS client for an "amqps" address, the plain one otherwise; no I/O yet.
  // Throws what Gateway::TcpClient<true> throws when the TLS context cannot be made.
  StorageConnectionImp(boost::asio::any_io_executor const& executor, Address const& address,
                       uint32_t timeout);
  ~StorageConnectionImp();
  StorageConnectionImp(StorageConnectionImp const&) = delete;
  StorageConnectionImp& operator=(StorageConnectionImp const&) = delete;

  // Stores the callbacks and starts the connect. `onError` receives the text of a transport
  // failure (reported at most once, after which the pump is closed); `onData` receives every
  // unconsumed received byte and returns how many it consumed.
  void start(ErrorCallback&& onError, DataCallback&& onData);

  // Queues a copy of the bytes and writes them after everything queued earlier. Bytes that
  // arrive before the connect completes wait for it; after close they are dropped.
  void send(char const* data, size_t size);

  void doRead();
  void doWrite();
  // Stops everything at once: no further read, write or callback. The socket is closed
  // without a TLS close_notify. Calling it again does nothing.
  void close();

  bool isClosed() const { return closed; }
  bool isConnected() const { return connected; }

 private:
  void onConnect(Gateway::Error const& error);
  void onRead(boost::system::error_code const& ec, size_t bytes);
  void onWrite(boost::system::error_code const& ec, size_t bytes);
  void fail(Gateway::Error const& error);

  Address address;
  uint32_t timeout;
  std::optional<Gateway::TcpClient<false>> tcpClient;
  std::optional<Gateway::TcpClient<true>> sslClient;
  std::list<std::string> writeQueue;
  boost::beast::flat_buffer readBuffer;
  bool closed = false;
  bool connected = false;
  bool writing = false;
  ErrorCallback errorCallback;
  DataCallback dataCallback;
};

}  // namespace AMQP::ASIO_TCP
