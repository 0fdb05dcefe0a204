#pragma once

namespace Gateway {

// Version text printed by -v of both programs and logged at start-up.
inline constexpr const char* kVersion = "0.7.0.24320";

} // namespace Gateway
