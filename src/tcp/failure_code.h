#pragma once

#include <exception>

#include <boost/system/error_code.hpp>

namespace Gateway {

// The error code that stands for an exception thrown while an operation was being started:
// the code of a system error, no_memory for a failed allocation, io_error for anything else.
boost::system::error_code failureCode(std::exception const& e);

}  // namespace Gateway
