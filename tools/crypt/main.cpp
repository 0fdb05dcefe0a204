// palinor-crypt: turns one plain value into an "AES256:" configuration value for palinor-gateway.

#include "foundation/aes_secret.h"
#include "foundation/decrypt_node.h"
#include "foundation/help_text.h"
#include "foundation/version.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char* argv[])
{
    static const option longOptions[] = {
        {"encrypt", required_argument, nullptr, 'e'},
        {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string value;
    for (;;) {
        const int opt = getopt_long(argc, argv, "e:vh", longOptions, nullptr);
        if (opt == -1)
            break;
        switch (opt) {
        case 'e':
            value = optarg;
            break;
        case 'v':
            std::printf("%s\n", Gateway::kVersion);
            return 0;
        default:  // -h and every parser error
            Gateway::printHelpAndExit({
                "  -e, --encrypt   - String encryption\n",
                "  -v, --version   - Software Version\n",
                "  -h, --help      - Help\n",
            });
        }
    }

    // "-" reads one line; the line end is dropped, a carriage return stays part of the value.
    if (value == "-") {
        value.clear();
        std::getline(std::cin, value);
    }

    Gateway::AesSecret secret;
    if (std::string bad = Gateway::AesSecret::fromEnvironment(secret); !bad.empty()) {
        std::fprintf(stderr, "%s\n", bad.c_str());
        return 1;
    }

    const std::string encrypted = Gateway::Cfg::encryptValue(value, secret);
    std::printf("%s\n", encrypted.c_str());
    // An empty line is a failed encryption: the status must say so.
    return encrypted.empty() ? 1 : 0;
}
