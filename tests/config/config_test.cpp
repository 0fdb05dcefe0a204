// Building the configuration from the command line and the file.
#include "tests/config/config_fixture.h"

#include "tests/support/captured_run.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <pwd.h>
#include <unistd.h>

namespace {

using Gateway::Config;
using Gateway::Test::makeConfig;
using Gateway::Test::runCaptured;
using Gateway::Test::TempDir;

const std::string kHelp =
    "Help usage OPTIONS:\n"
    "  -c, --config    - Config file\n"
    "  -d, --debug     - Logger debug level enable (default is disable)\n"
    "  -v, --version   - Software Version\n"
    "  -h, --help      - Help\n"
    "\n";

TEST(ConfigCommandLine, FileOptions)
{
    TempDir dir;
    const std::string first = dir.write("first.yaml", "gwservers:\n  - listen: 127.0.0.1:1\n");
    const std::string second = dir.write("second.yaml", "gwservers:\n  - ~\n  - ~\n");
    const std::string debugOff = dir.write("debug.yaml", "loglevel:\n  debug: false\n  info: false\n");
    const std::string bad = dir.write("bad.yaml", "loglevel: 1\n");
    const std::string empty = dir.write("empty.yaml", "");

    const struct {
        std::vector<std::string> args;
        std::string error;
        std::size_t servers;
        bool debug;
    } cases[] = {
        {{"-c", first}, "", 1, false},
        {{"--config", first}, "", 1, false},
        {{"--config=" + first}, "", 1, false},
        {{"--conf", first}, "", 1, false},
        {{"-c" + first}, "", 1, false},
        {{"-c", first, "-c", second}, "", 2, false},
        {{"extra", "-c", first, "more"}, "", 1, false},
        {{"-d", "-c", debugOff}, "", 0, true},
        {{"-c", debugOff, "--debug"}, "", 0, true},
        {{"-c", debugOff}, "", 0, false},
        {{"-c", empty}, "", 0, false},
        {{"-c", bad}, "Error parsing config file line 1, column 11, mes: Must be null or map", 0, false},
        {{"-c", bad, "-d"}, "Error parsing config file line 1, column 11, mes: Must be null or map", 0, true},
        {{}, "Not open config file", 0, false},
        {{"-d"}, "Not open config file", 0, true},
        {{"-c", dir.file("missing.yaml"), "-d"}, "Not open config file", 0, true},
        {{"-c", dir.path()}, "Not open config file", 0, false},
        {{"-c", ""}, "Not open config file", 0, false},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        const Config config = makeConfig(c.args);
        EXPECT_EQ(config.error, c.error);
        EXPECT_EQ(config.gwservers.size(), c.servers);
        EXPECT_EQ(config.loglevel.debug.value, c.debug);
    }
}

TEST(ConfigCommandLine, ProcessIdentity)
{
    const Config config = makeConfig();
    EXPECT_EQ(config.rabbitmq.pid, static_cast<std::int32_t>(getpid()));
    const passwd* pw = getpwuid(getuid());
    EXPECT_EQ(config.rabbitmq.username, pw ? pw->pw_name : "");
}

// A file the process may not read is reported like a missing one. Root reads every file, so
// as root the check runs the probe as the unprivileged user 65534 (nobody); the same file made
// readable shows that the user can otherwise reach it.
TEST(ConfigCommandLine, UnreadableFileIsNotOpened)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.write("locked.yaml", "gwservers:\n  - ~\n");
    std::vector<std::string> args = {"-c", path};
    std::string program = PGW_CONFIG_PROBE;
    if (geteuid() == 0) {
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
        program = "/usr/bin/setpriv";
    }
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    const auto locked = runCaptured(program, args);
    EXPECT_EQ(locked.status, 0) << locked.err;
    EXPECT_EQ(locked.out, "error=Not open config file\ndebug=0\nservers=0\n");

    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const auto readable = runCaptured(program, args);
    EXPECT_EQ(readable.status, 0) << readable.err;
    EXPECT_EQ(readable.out, "error=\ndebug=0\nservers=1\n");
}

std::string at(int line, int column, const std::string& message)
{
    return "Error parsing config file line " + std::to_string(line) + ", column " + std::to_string(column)
           + ", mes: " + message;
}

// A zero byte would end the text early for the environment expansion and for address
// parsing, so a file holding one is refused where the byte stands (lines and columns in bytes).
TEST(ConfigFile, ZeroByteIsRefused)
{
    using namespace std::string_literals;
    const std::string message = "Must not contain a zero byte";
    const struct {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"first byte", "\0"s, at(1, 1, message)},
        {"after the last line", "loglevel: ~\n\0"s, at(2, 1, message)},
        {"UTF-16 with byte order mark", "\xff\xfel\0o\0g\0l\0e\0v\0e\0l\0:\0 \0~\0\n\0"s, at(1, 4, message)},
        {"UTF-16 big endian", "\0l\0o\0g\0l\0e\0v\0e\0l\0:\0 \0~\0\n"s, at(1, 1, message)},
        {"inside a listen value", "gwservers:\n  - listen: \"127.0.0.1\0junk:8080\"\n"s, at(2, 23, message)},
        {"inside a comment", "loglevel: ~ # note\0\n"s, at(1, 19, message)},
        {"behind a YAML error", "loglevel: 1\n\0"s, at(2, 1, message)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Config config = Gateway::Test::parsed(c.text);
        EXPECT_EQ(config.error, c.error);
        EXPECT_TRUE(config.gwservers.empty());
        EXPECT_EQ(makeConfig({"-c", dir.write("zero.yaml", c.text)}).error, c.error);
    }
}

// One error text is one log line: control characters in keys are escaped, other text is kept.
// C1 controls (U+0080 to U+009F) are escaped as their two UTF-8 bytes; the characters around
// them (U+00A0, U+201B, whose UTF-8 bytes include 0x80 to 0x9F) stay as they are. A stray byte
// 0x80 to 0x9F (not part of well-formed UTF-8) is escaped alone; 0xA0 and above stay.
TEST(ConfigFile, ControlCharactersInErrorTextsAreEscaped)
{
    const std::pair<const char*, const char*> cases[] = {
        {R"("a\u0085b\x9bc\u0080\u009f": 1)", R"(a\xc2\x85b\xc2\x9bc\xc2\x80\xc2\x9f)"},
        {R"("nbsp\u00a0\u201bq\u007f": 1)", "nbsp\xc2\xa0\xe2\x80\x9bq\\x7f"},
        {R"("x\ny": 1)", R"(x\ny)"},
        {R"("a\tb\rc": 1)", R"(a\tb\rc)"},
        {R"("\e[31mred\x7f": 1)", R"(\x1b[31mred\x7f)"},
        {R"("\0k\x01": 1)", R"(\x00k\x01)"},
        {R"('back\slash': 1)", R"(back\slash)"},
        {"\"caf\\xe9\": 1", "caf\xc3\xa9"},
        // Stray bytes outside well-formed UTF-8, as the file holds them: 0x80 to 0x9F are
        // escaped, 0xA0 and above are kept.
        {"\"s\x80t\x9fu\xa0v\": 1", "s\\x80t\\x9fu\xa0v"},
        {"s\x80t\x9fu\xa0v: 1", "s\\x80t\\x9fu\xa0v"},
    };
    for (const auto& [yaml, key] : cases) {
        SCOPED_TRACE(yaml);
        EXPECT_EQ(Gateway::Test::parsed(std::string(yaml) + "\n").error, at(1, 1, std::string("Unknown key: ") + key));
    }
}

// Options that print and end the process, checked on the real process.
TEST(ConfigCommandLine, PrintingOptionsEndTheProcess)
{
    TempDir dir;
    const std::string cfg = dir.write("gw.yaml", "loglevel: ~\n");
    const std::string version = "0.7.0.24320\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
        bool diagnostic;  // the option parser complains on standard error
    } cases[] = {
        {{"-v"}, version, false},
        {{"--version"}, version, false},
        {{"--vers"}, version, false},
        {{"-c", dir.file("missing.yaml"), "-v"}, version, false},
        {{"-v", "-h"}, version, false},
        {{"-h"}, kHelp, false},
        {{"--help"}, kHelp, false},
        {{"-h", "-v"}, kHelp, false},
        {{"-c", cfg, "-c"}, kHelp, true},
        {{"--config"}, kHelp, true},
        {{"-x", "-c", cfg}, kHelp, true},
        {{"--bogus"}, kHelp, true},
        {{"--debug=1", "-c", cfg}, kHelp, true},
        {{"--ver=1"}, kHelp, true},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        const auto run = runCaptured(PGW_CONFIG_PROBE, c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(!run.err.empty(), c.diagnostic) << run.err;
    }

    const auto normal = runCaptured(PGW_CONFIG_PROBE, {"-c", cfg, "-d"});
    EXPECT_EQ(normal.status, 0);
    EXPECT_EQ(normal.out, "error=\ndebug=1\nservers=0\n");
}

} // namespace
