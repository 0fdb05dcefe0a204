/*
 * Maps an exception to an error code by testing its dynamic type in turn, so that any other
 * exception falls back to io_error.
 */
#include "src/tcp/failure_code.h"

#include <new>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace Gateway {

boost::system::error_code failureCode(std::exception const& e) {
    // This also matches any class derived from system_error, which keeps its own code.
    if (auto const* system = dynamic_cast<boost::system::system_error const*>(&e)) return system->code();
    if (dynamic_cast<std::bad_alloc const*>(&e) != nullptr) return boost::asio::error::no_memory;
    return boost::system::errc::make_error_code(boost::system::errc::io_error);
}

}  // namespace Gateway
