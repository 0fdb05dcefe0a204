// Line prefix, level names and masks, and the argument evaluation of LOGS_WRITE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "foundation/cfg/loglevel.h"
#include "foundation/init_logger.h"
#include "foundation/logger.h"
#include "logs_cli.h"
#include "tests/foundation_log/log_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

// TearDown closes the global logger after every test so no level or stream carries into the next;
// dir holds the capture files.
class LogStdout : public ::testing::Test {
protected:
    void TearDown() override { logs_close(); }
    Gateway::Test::TempDir dir;
};

// Writes one line at each level and returns the captured standard output.
std::string writeEveryLevel(std::string const& capturePath) {
    // Standard output goes into the file until stop restores it and returns what was written.
    LogTest::StdoutCapture capture(capturePath);
    LOGS_WRITE(LOGS_CRITICAL, "%s\n", "line-critical");
    LOGS_WRITE(LOGS_ERROR, "%s\n", "line-error");
    LOGS_WRITE(LOGS_WARNING, "%s\n", "line-warning");
    LOGS_WRITE(LOGS_INFO, "%s\n", "line-info");
    LOGS_WRITE(LOGS_DEBUG, "%s\n", "line-debug");
    return capture.stop();
}

TEST(LogLevelName, NamesOfEveryLevelValue) {
    struct Case {
        int level;
        char const* name;
    } const cases[] = {
        {1, "CRITICAL"}, {2, "ERROR"},   {4, "WARNING"},  {8, "INFO"},     {16, "INFO"},
        {1024, "DEBUG"}, {2048, "INFO"}, {0, "UNKNOWN"},  {3, "UNKNOWN"},  {32, "UNKNOWN"},
        {-1, "UNKNOWN"},
    };
    for (auto const& c : cases) {
        EXPECT_STREQ(logs_level_name(c.level), c.name) << "level " << c.level;
    }
}

TEST_F(LogStdout, InitLoggerMaskDecidesWhichLevelsAreWritten) {
    struct Case {
        bool info;
        bool debug;
        int mask;
        std::vector<std::string> written;
    } const cases[] = {
        {false, false, 3, {"critical", "error"}},
        {true, false, 23, {"critical", "error", "warning", "info"}},
        {false, true, 1047, {"critical", "error", "warning", "info", "debug"}},
        {true, true, 1047, {"critical", "error", "warning", "info", "debug"}},
    };
    std::vector<std::string> const all = {"critical", "error", "warning", "info", "debug"};
    for (auto const& c : cases) {
        SCOPED_TRACE("info=" + std::to_string(c.info) + " debug=" + std::to_string(c.debug));
        EXPECT_EQ(Gateway::logLevelMask(c.info, c.debug), c.mask);

        Gateway::Cfg::Loglevel loglevel;
        loglevel.info.value = c.info;
        loglevel.debug.value = c.debug;
        Gateway::initLogger(loglevel);
        std::string const out = writeEveryLevel(dir.file("out.txt"));
        // Closing after each case lets the next initLogger start from nothing.
        logs_close();

        for (auto const& level : all) {
            bool const expected = std::find(c.written.begin(), c.written.end(), level) != c.written.end();
            EXPECT_EQ(out.find("line-" + level + "\n") != std::string::npos, expected) << level << "\n" << out;
        }
        // The line count also rules out extra or split lines.
        EXPECT_EQ(LogTest::splitLines(out).size(), c.written.size()) << out;
    }
}

TEST_F(LogStdout, LevelWithSeveralBitsNeedsAllOfThem) {
    logs_config cfg;
    logs_default_config(&cfg);
    cfg.level = -1;  // means 23
    ASSERT_EQ(logs_init(&cfg), 0);
    // A query with several bits returns them only if every one is enabled, otherwise 0; with DEBUG
    // off, INFO | DEBUG gives 0, and a query of 0 gives 0.
    EXPECT_EQ(logs_level_enabled(LOGS_INFO), unsigned(LOGS_INFO));
    EXPECT_EQ(logs_level_enabled(LOGS_CRITICAL | LOGS_ERROR), 3u);
    EXPECT_EQ(logs_level_enabled(LOGS_INFO | LOGS_DEBUG), 0u);
    EXPECT_EQ(logs_level_enabled(LOGS_DEBUG), 0u);
    EXPECT_EQ(logs_level_enabled(0), 0u);
    // The new mask replaces the old one, so ERROR is now off.
    logs_set_level(LOGS_DEBUG | LOGS_INFO);
    EXPECT_EQ(logs_level_enabled(LOGS_INFO | LOGS_DEBUG), unsigned(LOGS_INFO | LOGS_DEBUG));
    EXPECT_EQ(logs_level_enabled(LOGS_ERROR), 0u);
}

TEST_F(LogStdout, ComponentLineHasPrefixThenNameAndMessage) {
    Gateway::Cfg::Loglevel loglevel;
    Gateway::initLogger(loglevel);
    Gateway::Logger component("[HttpServer][Conn]");
    std::string out;
    {
        LogTest::StdoutCapture capture(dir.file("out.txt"));
        // The component name is just a %s argument; LOGS_WRITE adds the prefix in front of it.
        LOGS_WRITE(LOGS_INFO, "%s SID %s Connection Open %d\n", component.name.c_str(), "abc", 42);
        LOGS_WRITE(LOGS_ERROR, "no arguments\n");
        out = capture.stop();
    }
    std::string const pid = std::to_string(::getpid());
    // Prefix: local time with milliseconds and UTC offset, the PID, and the level name, each in
    // brackets, then the message; the second line checks a record written with no arguments.
    std::regex const expected(
        "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} [+-]\\d{4}\\] \\[PID:" + pid +
        "\\] \\[INFO\\] \\[HttpServer\\]\\[Conn\\] SID abc Connection Open 42\n"
        "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} [+-]\\d{4}\\] \\[PID:" + pid +
        "\\] \\[ERROR\\] no arguments\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST_F(LogStdout, PrefixRespectsNewlineAndTimeZoneSettings) {
    logs_config cfg;
    logs_default_config(&cfg);
    // newline = 1 puts a "\n" in front of the prefix, as the regex below checks.
    cfg.newline = 1;
    cfg.cache_tz = 0;
    ASSERT_EQ(logs_init(&cfg), 0);
    char buf[100] = {0};
    long const n = logs_format_prefix(buf, sizeof buf, LOGS_WARNING);
    std::string const prefix(buf);
    // The return value is the length of the full prefix.
    EXPECT_EQ(n, static_cast<long>(prefix.size()));
    EXPECT_TRUE(std::regex_match(prefix, std::regex("\n\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} "
                                                    "[+-]\\d{4}\\] \\[PID:\\d+\\] \\[WARNING\\] ")))
        << prefix;

    // A small buffer truncates but reports the full length.
    char small[10] = {0};
    // Ten bytes hold 9 characters and the terminator, yet the full length n is returned.
    EXPECT_EQ(logs_format_prefix(small, sizeof small, LOGS_WARNING), n);
    EXPECT_EQ(std::string(small), prefix.substr(0, 9));
}

// Counts how often counted() runs, to show which LOGS_WRITE arguments were evaluated.
int evaluations = 0;
char const* counted(char const* text) {
    ++evaluations;
    return text;
}

TEST_F(LogStdout, ArgumentsOfDisabledLevelsAreNotEvaluated) {
    Gateway::Cfg::Loglevel loglevel;
    loglevel.info.value = false;
    Gateway::initLogger(loglevel);
    std::string out;
    {
        LogTest::StdoutCapture capture(dir.file("out.txt"));
        evaluations = 0;
        LOGS_WRITE(LOGS_DEBUG, "%s\n", counted("debug"));
        LOGS_WRITE(LOGS_INFO, "%s\n", counted("info"));
        LOGS_WRITE(LOGS_ERROR, "%s\n", counted("error"));
        out = capture.stop();
    }
    // The level is checked before the arguments are evaluated, so only the ERROR statement ran
    // counted() and wrote a line.
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(LogTest::splitLines(out).size(), 1u) << out;
}

TEST(LogInit, FailedInitLeavesNothingToCloseOrWrite) {
    Gateway::Test::TempDir dir;
    // A null config is rejected with -EINVAL, and closing afterwards still returns 0.
    EXPECT_EQ(logs_init(nullptr), -EINVAL);
    EXPECT_EQ(logs_close(), 0);

    // A parent that is a regular file cannot become a directory.
    std::string const blocker = dir.write("plain-file", "x");
    logs_config cfg;
    logs_default_config(&cfg);
    std::string const path = blocker + "/sub/app.log";
    cfg.path = path.c_str();
    // Creating the directories under a regular file fails with -ENOTDIR.
    EXPECT_EQ(logs_init(&cfg), -ENOTDIR);
    LOGS_WRITE(LOGS_CRITICAL, "%s\n", "after failed init");  // must be a harmless no-op
    EXPECT_EQ(logs_close(), 0);
    // Closing twice returns 0 both times.
    EXPECT_EQ(logs_close(), 0);
}

}  // namespace
