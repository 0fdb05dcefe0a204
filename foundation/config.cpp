/*
 * Builds the process configuration from the command line and a YAML file. The constructor records
 * the process id and login name for rabbitmq, reads the options, loads the file, and applies -d
 * last. parse first checks the key setting, then refuses zero bytes, expands environment
 * references, loads the YAML and hands each top-level section to its fromNode. Any YAML::Exception
 * becomes the text in error, which is cleared on success. toNode dumps the same layout.
 */
#include "foundation/config.h"

#include "foundation/aes_secret.h"
#include "foundation/cfg/readers.h"
#include "foundation/expand_environment.h"
#include "foundation/help_text.h"
#include "foundation/printable_text.h"
#include "foundation/version.h"

#include <getopt.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Gateway {

namespace {

// Gives the empty text when the user id has no passwd entry.
std::string loginName()
{
    const passwd* entry = getpwuid(getuid());
    return entry && entry->pw_name ? std::string(entry->pw_name) : std::string();
}

// An empty path (no -c given) and a directory are refused before opening, instead of relying on
// how opening or reading a directory fails.
bool readFile(const std::string& path, std::string& text)
{
    std::error_code ec;
    if (path.empty() || std::filesystem::is_directory(path, ec))
        return false;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open())
        return false;
    std::ostringstream content;
    content << file.rdbuf();
    // An empty file still counts as read; its empty text loads as a null root, so every setting
    // keeps its default.
    if (file.bad())
        return false;
    text = content.str();
    return true;
}

// A zero byte would silently end the text for the environment expansion and the address
// parsers (a UTF-16 file would start on defaults), so the whole file is refused at the first
// one. Line and column count bytes, as the parser's marks do.
void refuseZeroByte(const std::string& text)
{
    const std::size_t at = text.find('\0');
    if (at == std::string::npos)
        return;
    const std::size_t lineStart = text.rfind('\n', at);
    YAML::Mark mark;
    mark.pos = static_cast<int>(at);
    mark.line = static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    mark.column = static_cast<int>(lineStart == std::string::npos ? at : at - lineStart - 1);
    throw YAML::Exception(mark, "Must not contain a zero byte");
}

} // namespace

Config::Config(int argc, char* argv[])
{
    rabbitmq.pid = static_cast<std::int32_t>(getpid());
    rabbitmq.username = loginName();

    static const option longOptions[] = {
        {"config", required_argument, nullptr, 'c'},
        {"debug", no_argument, nullptr, 'd'},
        {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string path;
    bool debug = false;
    optind = 0;  // full rescan, also when the options were parsed before in this process
    for (;;) {
        // "c:" takes an argument; a repeated -c keeps the last path.
        const int opt = getopt_long(argc, argv, "c:dvh", longOptions, nullptr);
        if (opt == -1)
            break;
        switch (opt) {
        case 'c':
            path = optarg;
            break;
        case 'd':
            debug = true;
            break;
        // Prints the version and exits before any file is read.
        case 'v':
            std::printf("%s\n", kVersion);
            std::fflush(stdout);
            std::exit(0);
        default:  // -h and every parser error
            printHelpAndExit({
                "  -c, --config    - Config file\n",
                "  -d, --debug     - Logger debug level enable (default is disable)\n",
                "  -v, --version   - Software Version\n",
                "  -h, --help      - Help\n",
            });
        }
    }

    std::string text;
    if (readFile(path, text))
        parse(std::move(text));
    else
        error = "Not open config file";

    // Applied after parse, so -d wins over loglevel.debug in the file, even when the file could
    // not be read.
    if (debug)
        loglevel.debug.value = true;
}

void Config::parse(std::string text)
{
    // A malformed key setting must stop start-up instead of silently using another key.
    AesSecret secret;
    // A non-empty return is the error text; the file is then not parsed at all, and every setting
    // keeps its default.
    if (std::string bad = AesSecret::fromEnvironment(secret); !bad.empty()) {
        error = bad;
        return;
    }

    try {
        refuseZeroByte(text);
        // Environment references are expanded in the whole text before YAML parsing, so error
        // marks count positions in the expanded text.
        const YAML::Node root = YAML::Load(expandEnvironment(text));
        // A null or empty document keeps all defaults; an unknown top-level key throws.
        if (Cfg::checkSection(root, {"gwservers", "mgtserver", "rabbitmq", "loglevel"})) {
            const YAML::Node servers = root["gwservers"];
            if (servers.IsDefined() && !servers.IsNull()) {
                if (!servers.IsSequence())
                    throw YAML::Exception(servers.Mark(), "Must be null or sequence");
                // Each element is read into a fresh GWServer, so a null element adds a server with
                // all defaults, including port 0.
                for (const YAML::Node& element : servers) {
                    Cfg::GWServer server;
                    server.fromNode(element);
                    gwservers.push_back(std::move(server));
                }
            }
            mgtserver.fromNode(root["mgtserver"]);
            rabbitmq.fromNode(root["rabbitmq"]);
            loglevel.fromNode(root["loglevel"]);
        }
        error.clear();
    } catch (const YAML::Exception& e) {
        // Marks are zero-based, hence the +1; the message goes through printableText because it
        // may quote text from the file, such as an unknown key.
        error = "Error parsing config file line " + std::to_string(e.mark.line + 1) + ", column "
                + std::to_string(e.mark.column + 1) + ", mes: " + printableText(e.msg);
    }
}

YAML::Node Config::toNode(bool mask) const
{
    YAML::Node node(YAML::NodeType::Map);
    // An empty list is left out, so the dump has no gwservers key rather than an empty sequence.
    if (!gwservers.empty()) {
        YAML::Node list(YAML::NodeType::Sequence);
        for (const auto& server : gwservers)
            list.push_back(server.toNode(mask));
        node["gwservers"] = list;
    }
    node["mgtserver"] = mgtserver.toNode(mask);
    node["rabbitmq"] = rabbitmq.toNode(mask);
    node["loglevel"] = loglevel.toNode(mask);
    return node;
}

void Config::fromNode(const YAML::Node&)
{
    // Filled by parse(): the configuration also handles the command line and the file itself.
}

} // namespace Gateway
