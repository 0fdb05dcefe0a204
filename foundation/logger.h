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
// direct mode the record is formatted once and written whole to the pinned output stream
// (a record longer than LOGS_RECORD_MAX is cut and says so, its line end kept).
// fmt must be a string literal.
#define LOGS_WRITE(level, fmt, ...)                                                          \
    do {                                                                                     \
        if (::logs_level_enabled(static_cast<unsigned>(level))) {                            \
            if (::logs_is_sync()) {                                                          \
                ::logs_sync_write((level), fmt __VA_OPT__(, ) __VA_ARGS__);                  \
            } else if (::logs_level_enabled(static_cast<unsigned>(level))) {                 \
                char logs_prefix_[100] = {0};                                                \
                ::logs_format_prefix(logs_prefix_, sizeof logs_prefix_, (level));            \
                long logs_n_ = -1;                                                           \
                {                                                                            \
                    ::Gateway::LogStreamPin logs_pin_;                                       \
                    if (logs_pin_.stream) {                                                  \
                        logs_n_ = ::logs_write_record(logs_pin_.stream, "%s" fmt, logs_prefix_ \
                                                      __VA_OPT__(, ) __VA_ARGS__);           \
                    }                                                                        \
                }                                                                            \
                ::logs_account(logs_n_ >= 0 ? static_cast<size_t>(logs_n_) : 0);             \
            } else {                                                                         \
                ::logs_noop((level) __VA_OPT__(, ) __VA_ARGS__);                             \
            }                                                                                \
        }                                                                                    \
    } while (0)
