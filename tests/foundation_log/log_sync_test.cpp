// Sync mode: whole lines under a mutex, synchronous rotation, reopening a replaced file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "logs_cli.h"
#include "tests/foundation_log/log_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using LogTest::exists;
using LogTest::splitLines;
using LogTest::StdoutCapture;

// Fixture for sync-mode logging into a file two directories below a fresh temporary directory;
// each test picks its own size limit, backup count and level, then reads the files back.
class SyncFile : public ::testing::Test {
protected:
    // logs_init and logs_close are free functions, so closing after every test lets the next
    // test's open() start from a closed logger.
    void TearDown() override { logs_close(); }

    // Fills the library defaults, then sets sync mode, the rotation limits and the level mask; the
    // tests expect logs_init to return 0 on success and a negative errno on refusal.
    int open(int maxSize, int backups, int level = 23) {
        logs_config cfg;
        logs_default_config(&cfg);
        cfg.path = path.c_str();
        cfg.sync = 1;
        cfg.max_size = maxSize;
        cfg.backups = backups;
        cfg.level = level;
        return logs_init(&cfg);
    }
    std::string read(std::string const& file) const { return StdoutCapture::readFile(file); }

    Gateway::Test::TempDir dir;
    std::string path = dir.path() + "/a/b/sync.log";  // absolute: missing parents are created
};

TEST_F(SyncFile, LineFormAndSingleTrailingNewline) {
    ASSERT_EQ(open(1 << 20, 3), 0);
    EXPECT_EQ(logs_is_sync(), 1);
    LOGS_WRITE(LOGS_WARNING, "%s plain", "[Comp]");
    LOGS_WRITE(LOGS_ERROR, "%s ends with newline\n", "[Comp]");
    // "%%" prints one percent sign, and the expected text ends in two line ends: a missing newline
    // is added once, while line ends already present are kept as written.
    logs_sync_write(LOGS_INFO, "%d%%\n\n", 50);
    std::string const pid = std::to_string(::getpid());
    // Each line starts with a timestamp to the millisecond with its UTC offset, then this
    // process's PID.
    std::string const stamp = "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} [+-]\\d{4}\\] \\[PID:" + pid + "\\] ";
    std::regex const expected(stamp + "\\[WARNING\\] \\[Comp\\] plain\n" + stamp +
                              "\\[ERROR\\] \\[Comp\\] ends with newline\n" + stamp + "\\[INFO\\] 50%\n\n");
    std::string const text = read(path);
    // regex_match must cover the whole file, so any extra or doubled newline fails.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(SyncFile, MaskOfSyncModeFiltersStatements) {
    ASSERT_EQ(open(1 << 20, 3, LOGS_CRITICAL | LOGS_ERROR), 0);
    int evaluated = 0;
    // Only ERROR is in the mask, so the INFO statement does not evaluate its arguments; evaluated
    // becomes 1 only in the ERROR statement, which therefore logs "1 error".
    LOGS_WRITE(LOGS_INFO, "%d info\n", ++evaluated);
    LOGS_WRITE(LOGS_ERROR, "%d error\n", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    // A mask of -1 sets every bit, yet the file shows DEBUG still stays out while INFO now passes.
    logs_set_level(-1);
    LOGS_WRITE(LOGS_INFO, "info now\n");
    LOGS_WRITE(LOGS_DEBUG, "debug never\n");
    auto const lines = splitLines(read(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[ERROR] 1 error"), std::string::npos);
    EXPECT_NE(lines[1].find("[INFO] info now"), std::string::npos);
}

TEST_F(SyncFile, ZeroLimitRotatesOnEveryWrite) {
    // A limit of 0 rotates before every write, so each file holds one line: five writes with three
    // backups leave "five" live, "four" to "two" in .1 to .3, and "one" dropped.
    ASSERT_EQ(open(0, 3), 0);
    for (char const* text : {"one", "two", "three", "four", "five"}) {
        logs_sync_write(LOGS_INFO, "%s", text);
    }
    struct Expect {
        std::string file;
        char const* text;
    } const expected[] = {{path, "five"}, {path + ".1", "four"}, {path + ".2", "three"}, {path + ".3", "two"}};
    for (auto const& e : expected) {
        auto const lines = splitLines(read(e.file));
        ASSERT_EQ(lines.size(), 1u) << e.file;
        EXPECT_NE(lines[0].find(std::string("[INFO] ") + e.text), std::string::npos) << e.file;
    }
    EXPECT_FALSE(exists(path + ".4"));
}

TEST_F(SyncFile, SizeRotationKeepsEveryLineOfConcurrentWriters) {
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    // 1200 lines rotate several times at 4096 bytes but never reach 100 backups, so no line is
    // discarded.
    ASSERT_EQ(open(4096, 100), 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int n = 0; n < kLines; ++n) {
                logs_sync_write(LOGS_INFO, "writer %d line %d\n", t, n);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    size_t total = 0;
    std::vector<int> next(kThreads, 0);
    int backups = 0;
    // Counts consecutive backups from .1 up to the first missing number.
    while (exists(path + "." + std::to_string(backups + 1))) {
        ++backups;
    }
    EXPECT_GT(backups, 3);
    ASSERT_LT(backups, 100);
    std::regex const line(".*\\[INFO\\] writer (\\d+) line (\\d+)");
    // Reading from the oldest backup to the live file puts each writer's lines in write order, so
    // next[t] checks that writer t's numbers run 0, 1, 2 and so on across files, with no gap,
    // duplicate or reordering.
    for (int b = backups; b >= 0; --b) {
        std::string const name = b == 0 ? path : path + "." + std::to_string(b);
        std::string const text = read(name);
        // A file may pass the limit by less than 100 bytes, room for the one line that crossed it.
        EXPECT_LT(text.size(), 4096u + 100u) << name;
        for (auto const& l : splitLines(text)) {
            std::smatch m;
            // A line mixed from two writers would not match, which checks that each line is
            // written whole.
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            int const t = std::stoi(m[1]);
            ASSERT_EQ(std::stoi(m[2]), next[t]++);
            ++total;
        }
    }
    EXPECT_EQ(total, size_t(kThreads) * kLines);
}

// Backup numbers go up to 255 (the numbering of get_backup_filename); a larger count is
// refused at initialisation, before anything is written or removed. Up to that bound every
// rotation keeps the live file: with one line per file, the newest 256 lines all survive.
TEST_F(SyncFile, BackupCountBeyondTheNumberingIsRefused) {
    constexpr int kLines = 600;
    for (int backups : {256, 1000}) {
        SCOPED_TRACE(backups);
        std::filesystem::create_directories(dir.path() + "/a/b");
        dir.write("a/b/sync.log", "kept\n");
        // Both counts are refused with -EINVAL; the writes below then leave the seeded file
        // untouched and create no backup.
        EXPECT_EQ(open(0, backups), -EINVAL);
        for (int n = 0; n < kLines; ++n) {
            logs_sync_write(LOGS_INFO, "line %d\n", n);
        }
        EXPECT_EQ(read(path), "kept\n");
        EXPECT_FALSE(exists(path + ".1"));
        logs_close();
    }

    ::remove(path.c_str());
    ASSERT_EQ(open(0, 255), 0);
    for (int n = 0; n < kLines; ++n) {
        logs_sync_write(LOGS_INFO, "line %d\n", n);
    }
    for (int b = 0; b <= 255; ++b) {
        std::string const name = b == 0 ? path : path + "." + std::to_string(b);
        auto const lines = splitLines(read(name));
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_NE(lines[0].find("[INFO] line " + std::to_string(kLines - 1 - b)), std::string::npos) << name;
    }
    EXPECT_FALSE(exists(path + ".256"));
}

TEST_F(SyncFile, FileMovedAwayIsReopenedAtItsPath) {
    ASSERT_EQ(open(1 << 20, 3), 0);
    logs_sync_write(LOGS_INFO, "before move\n");
    std::string const moved = dir.file("moved.log");
    ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
    // This write finds the file gone from its path and creates a new one there, so the moved file
    // keeps only the earlier line.
    logs_sync_write(LOGS_INFO, "after move\n");
    EXPECT_NE(read(moved).find("before move"), std::string::npos);
    EXPECT_EQ(read(moved).find("after move"), std::string::npos);
    EXPECT_NE(read(path).find("after move"), std::string::npos);
}

TEST_F(SyncFile, OverlongPathIsRefused) {
    // dir.path() plus "/" plus (4095 - size - 7) characters makes 4089 characters whatever the
    // temporary directory's length.
    path = dir.path() + "/" + std::string(4095 - dir.path().size() - 7, 'p');  // 4089 chars: fits
    ASSERT_EQ(path.size(), 4089u);
    EXPECT_EQ(open(10, 2), 0);
    char name[LOGS_PATH_MAX];
    get_backup_filename(2, name);
    EXPECT_EQ(std::string(name), path + ".2");
    logs_close();

    path += "q";  // 4090 chars: no room for a backup suffix
    // One character more and initialisation fails with -ENAMETOOLONG; the write that follows and
    // logs_close must still cope with the unopened logger, close returning 0.
    EXPECT_EQ(open(10, 2), -ENAMETOOLONG);
    logs_sync_write(LOGS_CRITICAL, "nothing to write to\n");
    EXPECT_EQ(logs_close(), 0);
}

TEST(SyncStdout, CopiesLinesToStandardOutput) {
    Gateway::Test::TempDir dir;
    logs_config cfg;
    logs_default_config(&cfg);
    cfg.sync = 1;
    cfg.to_stdout = 1;
    ASSERT_EQ(logs_init(&cfg), 0);
    std::string out;
    {
        StdoutCapture capture(dir.file("out.txt"));
        LOGS_WRITE(LOGS_CRITICAL, "%s\n", "to stdout");
        // stop() restores descriptor 1 before logs_close and returns what the logger wrote there.
        out = capture.stop();
    }
    logs_close();
    EXPECT_NE(out.find("[CRITICAL] to stdout\n"), std::string::npos) << out;
}

}  // namespace
