/*
 * Turns the loglevel section into the logging library's level mask and starts the library with its
 * defaults for everything else.
 */
#include "foundation/init_logger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/cfg/loglevel.h"
#include "logs_cli.h"

namespace Gateway {

int logLevelMask(bool info, bool debug) {
    int mask = LOGS_CRITICAL | LOGS_ERROR;
    if (info) {
        // Info replaces the base mask instead of adding to it.
        mask = LOGS_DEFAULT_LEVEL;
    }
    // Debug also switches on warnings and info, whatever "info" says.
    if (debug) {
        mask |= LOGS_WARNING | LOGS_INFO | LOGS_DEBUG;
    }
    return mask;
}

void initLogger(Cfg::Loglevel const& loglevel) {
    logs_config cfg;
    logs_default_config(&cfg);
    cfg.level = logLevelMask(loglevel.info.value, loglevel.debug.value);
    int const result = logs_init(&cfg);
    if (result != 0) {
        // The result is a negated error number, so it is negated again for strerror.
        std::printf("Error init logger: (%d): %s\n", -result, std::strerror(-result));
        std::exit(-1);
    }
}

}  // namespace Gateway
