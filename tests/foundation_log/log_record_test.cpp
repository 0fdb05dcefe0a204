// Long records: each one keeps its line end, so that the next record starts a line of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "foundation/logger.h"
#include "logs_cli.h"
#include "tests/foundation_log/log_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::string const kPrefix = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4}\] \[PID:\d+\] \[INFO\] )";

// The text of an INFO record line after its prefix; "" when the line does not start with one.
// (std::regex would overflow the stack on a line this long, so only the prefix goes through it.)
std::string textOf(std::string const& line) {
    std::string const level = "] [INFO] ";
    size_t const end = line.find(level);
    if (end == std::string::npos || !std::regex_match(line.substr(0, end + level.size()), std::regex(kPrefix)))
        return "";
    return line.substr(end + level.size());
}

class LogRecord : public ::testing::Test {
protected:
    void SetUp() override {
        logs_config cfg;
        logs_default_config(&cfg);
        ASSERT_EQ(logs_init(&cfg), 0);
    }
    void TearDown() override { logs_close(); }
    Gateway::Test::TempDir dir;
};

// Standard output made the write end of a pipe that takes nothing while it is full (as when a
// parent process set its end non-blocking) and that a reader drains in small steps.
class SlowPipeStdout {
public:
    SlowPipeStdout() {
        int ends[2];
        if (::pipe(ends) != 0) return;
        ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
        ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
        std::fflush(stdout);
        saved = ::dup(1);
        ::dup2(ends[1], 1);
        ::close(ends[1]);
        readEnd = ends[0];
        reader = std::thread([this] {
            char chunk[512];
            // Bounded: at most 10 s of reading.
            for (int i = 0; i < 10000; ++i) {
                pollfd p{readEnd, POLLIN, 0};
                if (::poll(&p, 1, 1) <= 0) continue;
                ssize_t const n = ::read(readEnd, chunk, sizeof chunk);
                if (n <= 0) break;
                text.append(chunk, static_cast<size_t>(n));
            }
        });
    }
    ~SlowPipeStdout() { stop(); }

    std::string stop() {
        if (saved >= 0) {
            ::dup2(saved, 1);
            ::close(saved);
            saved = -1;
        }
        if (reader.joinable()) reader.join();
        if (readEnd >= 0) ::close(readEnd);
        readEnd = -1;
        return text;
    }

private:
    int saved = -1;
    int readEnd = -1;
    std::string text;
    std::thread reader;
};

// A record written while its reader falls behind arrives whole, line end included, and the
// next record starts a line of its own.
TEST_F(LogRecord, RecordToASlowReaderArrivesWhole) {
    std::string const big(40000, 'a');
    SlowPipeStdout pipe;
    LOGS_WRITE(LOGS_INFO, "%s big\n", big.c_str());
    LOGS_WRITE(LOGS_INFO, "%s\n", "next record");
    std::string const out = pipe.stop();
    auto const lines = LogTest::splitLines(out);
    ASSERT_EQ(lines.size(), 2u) << out.size() << " bytes: ..." << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    EXPECT_EQ(textOf(lines[0]), big + " big") << lines[0].size();
    EXPECT_EQ(textOf(lines[1]), "next record") << lines[1];
    EXPECT_EQ(out.back(), '\n');
}

// A record longer than the record size is cut there: it shows how many bytes were left out and
// still ends with its line end, and the next record starts a line of its own. Shorter records,
// the longest one included, are written whole.
TEST_F(LogRecord, RecordOverTheRecordSizeIsCutAndKeepsItsLineEnd) {
    LogTest::StdoutCapture capture(dir.file("out.log"));
    LOGS_WRITE(LOGS_INFO, "%s\n", std::string(100000, 'b').c_str());
    LOGS_WRITE(LOGS_INFO, "%s\n", "next record");
    LOGS_WRITE(LOGS_INFO, "%s\n", std::string(LOGS_RECORD_MAX - 80, 'c').c_str());
    std::string const out = capture.stop();
    auto const lines = LogTest::splitLines(out);
    ASSERT_EQ(lines.size(), 3u) << out.size() << " bytes";

    std::string const first = textOf(lines[0]);
    size_t const kept = first.find_first_not_of('b');
    ASSERT_NE(kept, std::string::npos) << lines[0].substr(0, 100) << " ... " << lines[0].size() << " bytes";
    std::smatch cut;
    std::string const tail = first.substr(kept);
    ASSERT_TRUE(std::regex_match(tail, cut, std::regex(R"(\.\.\. \[(\d+) bytes left out\])"))) << tail;
    EXPECT_LE(lines[0].size() + 1, size_t{LOGS_RECORD_MAX});
    // What was kept of the text and what was left out make the whole text and its line end.
    EXPECT_EQ(kept + std::stoul(cut[1].str()), 100000u + 1);
    EXPECT_EQ(textOf(lines[1]), "next record") << lines[1];
    EXPECT_EQ(textOf(lines[2]), std::string(LOGS_RECORD_MAX - 80, 'c'));
    EXPECT_EQ(out.back(), '\n');
}

}  // namespace
