// Builds Gateway::Config from its own command line and prints what a start-up would see.
#include "foundation/config.h"

#include <cstdio>

int main(int argc, char* argv[])
{
    Gateway::Config config(argc, argv);
    std::printf("error=%s\n", config.error.c_str());
    std::printf("debug=%d\n", config.loglevel.debug.value ? 1 : 0);
    std::printf("servers=%zu\n", config.gwservers.size());
    return 0;
}
