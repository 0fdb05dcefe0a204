#pragma once

#include <string>

namespace Gateway {

// Local time of now as "YYYY-MM-DD HH:MM:SS.mmm +zzzz".
std::string timeText();

}  // namespace Gateway
