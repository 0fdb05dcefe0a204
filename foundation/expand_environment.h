#pragma once

#include <string>

namespace Gateway {

// Replaces ${NAME} and ${NAME:default} by the environment variable's value (set, even empty)
// or by the default. Scans up to the first zero byte; the replacement is not rescanned.
std::string expandEnvironment(const std::string& text);

} // namespace Gateway
