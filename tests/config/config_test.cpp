// Building the configuration from the command line and the file.
#include "tests/config/config_fixture.h"

#include "tests/support/captured_run.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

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

TEST(ConfigCommandLine, UnreadableFileIsNotOpened)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    TempDir dir;
    const std::string path = dir.write("locked.yaml", "loglevel: ~\n");
    chmod(path.c_str(), 0);
    EXPECT_EQ(makeConfig({"-c", path}).error, "Not open config file");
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
