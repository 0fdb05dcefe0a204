#pragma once

#include <functional>
#include <string>

#include "foundation/statistic_all.h"

namespace Gateway {

// Body of a management server's metrics thread.
//
// Runs the metrics script in the embedded interpreter (initialised by the first metrics
// thread of the process and never finalised), calls its getMetrics about every four seconds
// and hands each text to setMetricsText; a Python error hands over the interpreter's error
// report instead, every written piece prefixed with "# ", and the script is run afresh after
// a 3 s pause. Returns once isRunning reports false: at the latest one metrics computation
// plus 6 s after that. An interpreter that cannot start at all is reported the same way
// ("# Python could not be started: ..."), never by ending the process.
//
// The number of clients comes from stats, read under its lock.
void runMetricsLoop(std::function<bool()> const& isRunning,
                    std::function<void(std::string const&)> const& setMetricsText,
                    StatisticAll& stats);

}  // namespace Gateway
