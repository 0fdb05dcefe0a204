#pragma once

namespace Gateway {
namespace Cfg {
class Loglevel;
}

// Sets up process logging on standard output with the mask of the "loglevel" section
// (3, 23 with info, bits 1044 added with debug). Ends the process with status 255 when
// the logging library cannot be set up.
void initLogger(Cfg::Loglevel const& loglevel);

// The level mask initLogger uses for these settings.
int logLevelMask(bool info, bool debug);

}  // namespace Gateway
