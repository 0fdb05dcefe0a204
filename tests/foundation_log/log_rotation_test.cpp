// Direct mode writing to a file: size rotation, numbered backups, several writers.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "logs_cli.h"
#include "tests/foundation_log/log_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using LogTest::exists;
using LogTest::StdoutCapture;

class DirectFile : public ::testing::Test {
protected:
    void TearDown() override { logs_close(); }

    // Starts direct mode on the file; logs_close waits for a running rotation, so the
    // backups are in their final place after it.
    void open(int maxSize, int backups, int delayUs = 0) {
        logs_config cfg;
        logs_default_config(&cfg);
        cfg.path = path.c_str();
        cfg.max_size = maxSize;
        cfg.backups = backups;
        cfg.rotate_delay_us = delayUs;
        ASSERT_EQ(logs_init(&cfg), 0);
    }
    std::string read(std::string const& file) const { return StdoutCapture::readFile(file); }

    Gateway::Test::TempDir dir;
    std::string path = dir.path() + "/nested/logs/app.log";
};

// One message per session: each session's message crosses the limit and rotates.
TEST_F(DirectFile, EachRotationShiftsBackupsAndDropsTheOldest) {
    std::string const big(200, 'x');
    for (int session = 1; session <= 4; ++session) {
        open(100, 3);
        LOGS_WRITE(LOGS_INFO, "session-%d %s\n", session, big.c_str());
        logs_close();
    }
    EXPECT_EQ(read(path), "");
    EXPECT_NE(read(path + ".1").find("session-4 "), std::string::npos);
    EXPECT_NE(read(path + ".2").find("session-3 "), std::string::npos);
    EXPECT_NE(read(path + ".3").find("session-2 "), std::string::npos);
    EXPECT_FALSE(exists(path + ".4"));
    EXPECT_FALSE(exists(path + ".0"));
    // The oldest is gone everywhere.
    for (auto const& name : {path, path + ".1", path + ".2", path + ".3"}) {
        EXPECT_EQ(read(name).find("session-1 "), std::string::npos) << name;
        EXPECT_EQ(LogTest::splitLines(read(name)).size(), name == path ? 0u : 1u) << name;
    }
}

TEST_F(DirectFile, ExistingFileOverTheLimitRotatesOnFirstMessage) {
    open(100, 3);
    logs_close();  // created the directories and the empty file
    std::string const old(150, 'o');
    dir.write("nested/logs/app.log", old + "\n");

    open(100, 3);
    LOGS_WRITE(LOGS_ERROR, "%s\n", "first");
    logs_close();
    std::string const rotated = read(path + ".1");
    EXPECT_EQ(rotated.substr(0, old.size() + 1), old + "\n");
    EXPECT_NE(rotated.find("[ERROR] first\n"), std::string::npos);
    EXPECT_EQ(read(path), "");
}

TEST_F(DirectFile, WithoutBackupsTheRotatedFileStaysAsDotZero) {
    std::string const big(200, 'y');
    for (int session = 1; session <= 2; ++session) {
        open(100, 0);
        LOGS_WRITE(LOGS_INFO, "session-%d %s\n", session, big.c_str());
        logs_close();
    }
    std::string const zero = read(path + ".0");
    EXPECT_NE(zero.find("session-2 "), std::string::npos);
    EXPECT_EQ(zero.find("session-1 "), std::string::npos);
    EXPECT_FALSE(exists(path + ".1"));
}

TEST_F(DirectFile, NoRotationWithZeroOrNegativeLimit) {
    for (int limit : {0, -5}) {
        SCOPED_TRACE(limit);
        open(limit, 3);
        for (int i = 0; i < 50; ++i) {
            LOGS_WRITE(LOGS_INFO, "line %d %s\n", i, std::string(100, 'z').c_str());
        }
        logs_close();
        EXPECT_FALSE(exists(path + ".0"));
        EXPECT_FALSE(exists(path + ".1"));
    }
    EXPECT_EQ(LogTest::splitLines(read(path)).size(), 100u);
}

char const* throwing() {
    throw std::runtime_error("argument failed");
}

TEST_F(DirectFile, ThrowingArgumentDoesNotBlockRotation) {
    open(100, 2);
    EXPECT_THROW(LOGS_WRITE(LOGS_INFO, "%s\n", throwing()), std::runtime_error);
    LOGS_WRITE(LOGS_INFO, "%s\n", std::string(200, 'r').c_str());
    // The rotation thread closes the old stream only when no statement holds it.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!exists(path + ".1") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exists(path + ".1")) {
        ADD_FAILURE() << "rotation never finished: the stream stayed pinned";
        std::_Exit(1);  // logs_close would wait for the stuck rotation forever
    }
}

TEST(DirectStdout, StandardOutputIsNeverRotated) {
    Gateway::Test::TempDir dir;
    logs_config cfg;
    logs_default_config(&cfg);
    cfg.max_size = 10;
    cfg.to_stdout = 1;
    ASSERT_EQ(logs_init(&cfg), 0);
    EXPECT_EQ(logs_to_stdout(), 0);  // forced off: the stream already is standard output
    EXPECT_EQ(logs_stream(), stdout);
    std::string out;
    {
        StdoutCapture capture(dir.file("out.txt"));
        for (int i = 0; i < 20; ++i) {
            LOGS_WRITE(LOGS_INFO, "stdout line %d\n", i);
        }
        out = capture.stop();
    }
    logs_close();
    EXPECT_EQ(LogTest::splitLines(out).size(), 20u);
}

// Several threads write across many rotations; every line must end up in exactly one
// file, whole, and each thread's lines in order from the oldest backup to the newest file.
TEST_F(DirectFile, ConcurrentWritersAcrossRotationsLoseAndDuplicateNothing) {
    constexpr int kThreads = 8;
    constexpr int kLines = 1500;
    constexpr int kBackups = 400;  // more than the 1.3 MB written can fill at 4 KB
    for (int delayUs : {0, 200}) {
        SCOPED_TRACE("rotate_delay_us=" + std::to_string(delayUs));
        Gateway::Test::TempDir runDir;
        path = runDir.path() + "/mt.log";
        open(4096, kBackups, delayUs);

        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([t] {
                for (int n = 0; n < kLines; ++n) {
                    LOGS_WRITE(LOGS_INFO, "writer %d line %d %s end\n", t, n, "payload-payload-payload");
                    // Short pauses let rotations complete between bursts, so that many
                    // swaps happen while the other writers are busy.
                    if (n % 25 == 24) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
            });
        }
        for (auto& w : writers) {
            w.join();
        }
        logs_close();

        ASSERT_FALSE(exists(path + ".0"));
        ASSERT_FALSE(exists(path + "." + std::to_string(kBackups + 1)));
        int backups = 0;
        while (exists(path + "." + std::to_string(backups + 1))) {
            ++backups;
        }
        EXPECT_GE(backups, 3) << "too few rotations to exercise the swap";
        ASSERT_LT(backups, kBackups) << "oldest lines might have been dropped";

        std::regex const line("\\[.*\\] \\[PID:\\d+\\] \\[INFO\\] writer (\\d+) line (\\d+) payload-payload-payload end");
        std::vector<int> next(kThreads, 0);
        size_t total = 0;
        for (int b = backups; b >= 0; --b) {
            std::string const name = b == 0 ? path : path + "." + std::to_string(b);
            for (auto const& text : LogTest::splitLines(read(name))) {
                std::smatch m;
                ASSERT_TRUE(std::regex_match(text, m, line)) << name << ": " << text;
                int const t = std::stoi(m[1]);
                int const n = std::stoi(m[2]);
                ASSERT_EQ(n, next[t]) << "writer " << t << " in " << name;
                ++next[t];
                ++total;
            }
        }
        EXPECT_EQ(total, size_t(kThreads) * kLines);
    }
}

}  // namespace
