#include "management/storage_connection_imp.h"

#include <chrono>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

namespace AMQP::ASIO_TCP {

namespace {
// Room made at the end of the read buffer for each read.
constexpr size_t readChunk = 16384;
}  // namespace

StorageConnectionImp::StorageConnectionImp(boost::asio::any_io_executor const& executor,
                                           Address const& address, uint32_t timeout)
    : address(address), timeout(timeout) {
  if (address.secure())
    sslClient.emplace(executor);
  else
    tcpClient.emplace(executor);
}

StorageConnectionImp::~StorageConnectionImp() { close(); }

void StorageConnectionImp::start(ErrorCallback&& onError, DataCallback&& onData) {
  errorCallback = std::move(onError);
  dataCallback = std::move(onData);
  auto done = [self = shared_from_this()](Gateway::Error const& error) { self->onConnect(error); };
  auto const limit = std::chrono::seconds(timeout);
  if (sslClient)
    sslClient->asyncConnect(address.hostname(), address.port(), limit, std::move(done));
  else
    tcpClient->asyncConnect(address.hostname(), address.port(), limit, std::move(done));
}

void StorageConnectionImp::send(char const* data, size_t size) {
  if (closed) return;
  writeQueue.emplace_back(data, size);
  doWrite();
}

void StorageConnectionImp::onConnect(Gateway::Error const& error) {
  if (closed) return;
  if (error.code != Gateway::ERR_OK) {
    fail(error);
    return;
  }
  connected = true;
  // Every AMQP step waits for the broker's answer to a small frame; Nagle's algorithm would
  // hold such a frame back until the previous one is acknowledged (a delayed ACK, ~40 ms).
  // Set before the first write, so nothing the connection sends is delayed. A failure only
  // costs speed.
  boost::system::error_code ignored;
  if (sslClient)
    boost::beast::get_lowest_layer(sslClient->getStream()).socket().set_option(
        boost::asio::ip::tcp::no_delay(true), ignored);
  else
    tcpClient->getStream().socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  // What the library queued so far (the protocol header first) goes out before the
  // first read is started.
  doWrite();
  doRead();
}

void StorageConnectionImp::doRead() {
  if (closed || !connected) return;
  auto room = readBuffer.prepare(readChunk);
  auto done = [self = shared_from_this()](boost::system::error_code const& ec, size_t bytes) {
    self->onRead(ec, bytes);
  };
  if (sslClient)
    sslClient->getStream().async_read_some(room, std::move(done));
  else
    tcpClient->getStream().async_read_some(room, std::move(done));
}

void StorageConnectionImp::onRead(boost::system::error_code const& ec, size_t bytes) {
  if (closed) return;
  if (ec || bytes == 0) {
    fail(Gateway::Error(Gateway::ERR_READ, ec));
    return;
  }
  readBuffer.commit(bytes);
  // The parser may close the transport from inside the callback; keep the callback alive
  // until it returns.
  DataCallback const callback = dataCallback;
  auto const readable = readBuffer.data();
  unsigned long const used =
      callback ? callback(static_cast<char const*>(readable.data()), readable.size()) : 0;
  readBuffer.consume(used);
  doRead();
}

void StorageConnectionImp::doWrite() {
  if (closed || !connected || writing || writeQueue.empty()) return;
  writing = true;
  auto chunk = boost::asio::buffer(writeQueue.front());
  auto done = [self = shared_from_this()](boost::system::error_code const& ec, size_t bytes) {
    self->onWrite(ec, bytes);
  };
  if (sslClient)
    boost::asio::async_write(sslClient->getStream(), chunk, std::move(done));
  else
    boost::asio::async_write(tcpClient->getStream(), chunk, std::move(done));
}

void StorageConnectionImp::onWrite(boost::system::error_code const& ec, size_t bytes) {
  if (closed) return;
  writeQueue.pop_front();
  if (!ec && bytes > 0) {
    writing = false;
    doWrite();
    return;
  }
  fail(Gateway::Error(Gateway::ERR_WRITE, ec));
}

void StorageConnectionImp::fail(Gateway::Error const& error) {
  ErrorCallback const callback = errorCallback;
  std::string const text = error.toString();
  if (callback) callback(text.c_str());
  close();
}

void StorageConnectionImp::close() {
  if (closed) return;
  closed = true;
  errorCallback = nullptr;
  dataCallback = nullptr;
  // The client's close also gives up a name lookup still under way (nothing connects after
  // it); closing the TCP layer cancels its timer and ends the pending read and write; with
  // TLS no close_notify is sent.
  if (sslClient) sslClient->close();
  if (tcpClient) tcpClient->close();
}

}  // namespace AMQP::ASIO_TCP
