#pragma once

#include <cstdio>

#include "logs_cli.h"

namespace Gateway {

// Keeps the logging library's current output stream from being closed by a rotation
// while one statement writes to it. Released in the destructor, so that an argument
// expression that throws cannot leave the stream pinned and rotation blocked.
class LogStreamPin {
public:
    LogStreamPin() : stream(::logs_stream_acquire(&slot)) {}
    ~LogStreamPin() { ::logs_stream_release(slot); }
    LogStreamPin(LogStreamPin const&) = delete;
    LogStreamPin& operator=(LogStreamPin const&) = delete;

    int slot = 0;
    std::FILE* stream;
};

}  // namespace Gateway
