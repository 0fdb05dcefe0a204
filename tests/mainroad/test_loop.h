#pragma once
// Runs one io_context until a condition holds (bounded in time) for the main-road tests.
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>

namespace Gateway::Test {

class TestLoop {
 public:
  boost::asio::io_context io;
  boost::asio::any_io_executor strand = boost::asio::make_strand(io);

  // Runs handlers until done() is true or the time is up; returns done().
  bool runUntil(std::function<bool()> const& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    return done();
  }
};

}  // namespace Gateway::Test
