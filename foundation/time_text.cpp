/*
 * Formats the current local time as date, time, milliseconds and UTC offset, taking the sub-second
 * part from gettimeofday.
 */
#include "foundation/time_text.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace Gateway {

std::string timeText() {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);

    char date[32] = {0};
    char zone[16] = {0};
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(zone, sizeof zone, " %z", &local);

    char text[96] = {0};
    // Microseconds are truncated to milliseconds and padded with zeros, so 7500 microseconds show
    // as ".007".
    std::snprintf(text, sizeof text, "%s.%03ld%s", date, static_cast<long>(now.tv_usec / 1000), zone);
    return text;
}

}  // namespace Gateway
