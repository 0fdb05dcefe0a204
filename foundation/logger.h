#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "foundation/log_stream_pin.h"
#include "logs_cli.h"

namespace Gateway {

// Base of every component that logs: the name is printed first in each of its messages.
class Logger {
public:
    explicit Logger(std::string name) : name(std::move(name)) {}
    virtual ~Logger() = default;

    std::string name;
};

}  // namespace Gateway

// One log statement. The arguments are evaluated only when the level is enabled; in
// direct mode the line is written by one formatted call on the pinned output stream.
// fmt must be a string literal.
#define LOGS_WRITE(level, fmt, ...)                                                          \
    do {                                                                                     \
        if (::logs_level_enabled(static_cast<unsigned>(level))) {                            \
            if (::logs_is_sync()) {                                                          \
                ::logs_sync_write((level), fmt __VA_OPT__(, ) __VA_ARGS__);                  \
            } else if (::logs_level_enabled(static_cast<unsigned>(level))) {                 \
                char logs_prefix_[100] = {0};                                                \
                ::logs_format_prefix(logs_prefix_, sizeof logs_prefix_, (level));            \
                int logs_n_ = -1;                                                            \
                {                                                                            \
                    ::Gateway::LogStreamPin logs_pin_;                                       \
                    if (logs_pin_.stream) {                                                  \
                        logs_n_ = std::fprintf(logs_pin_.stream, "%s" fmt, logs_prefix_      \
                                               __VA_OPT__(, ) __VA_ARGS__);                  \
                    }                                                                        \
                }                                                                            \
                ::logs_account(logs_n_ >= 0 ? static_cast<size_t>(logs_n_) : 0);             \
            } else {                                                                         \
                ::logs_noop((level) __VA_OPT__(, ) __VA_ARGS__);                             \
            }                                                                                \
        }                                                                                    \
    } while (0)
