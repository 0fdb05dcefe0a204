#pragma once

// The usage block every palinor program prints for -h: the same frame around each program's own
// option lines, so scripts reading it see one layout.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace Gateway {

[[noreturn]] inline void printHelpAndExit(std::initializer_list<std::string_view> optionLines)
{
    std::string help = "Help usage OPTIONS:\n";
    for (std::string_view const line : optionLines) {
        help += line;
    }
    std::fputs(help.c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    std::exit(0);
}

} // namespace Gateway
