#pragma once

// What both listening servers do when an accept fails. After ERR_ACCEPT the listener has stopped
// (typically out of descriptors), so accepting resumes only after a pause; any other error is the
// one connection's and accepting resumes at once.

#include <chrono>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/error.h"
#include "foundation/logger.h"

namespace Gateway {

// Returns false when the accept succeeded and the stream is the caller's to set up. Otherwise logs
// the failure under `name`, arranges for `restart` (which asks the listener for the next
// connection) to run, and returns true.
template <class Listener, class Restart>
bool handleAcceptError(Listener& listener, std::string const& name, Error const& error, Restart restart) {
    constexpr int kRestartSeconds = 10;
    if (error.code == ERR_ACCEPT) {
        LOGS_WRITE(LOGS_ERROR, "%s Error accept, restart timeout %d sec - %s\n", name.c_str(), kRestartSeconds,
                   error.toString().c_str());
        listener.asyncWait(std::chrono::seconds(kRestartSeconds), [restart](boost::system::error_code const& ec) {
            if (ec != boost::asio::error::operation_aborted) {
                restart();
            }
        });
        return true;
    }
    if (error.code != ERR_OK) {
        LOGS_WRITE(LOGS_ERROR, "%s Error accept, restart immediately - %s\n", name.c_str(), error.toString().c_str());
        restart();
        return true;
    }
    return false;
}

} // namespace Gateway
