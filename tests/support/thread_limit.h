#pragma once
// Runs code where no further thread can be started: a user of its own with a process limit
// that its processes already reach (RLIMIT_NPROC counts every process and thread of a user).
// Needs root, as the test suite runs.
//
//   // In a forked child limited to its one thread; returns the body's exit code:
//   int status = Gateway::Test::runWithoutThreads([] { ...; return ok ? 0 : 1; });
//
//   // A program started as that user, allowed `n` threads in all:
//   auto args = Gateway::Test::threadLimitedCommand(n, {gatewayBin, "-c", cfg});
//   Gateway::Test::ChildProcess gw(args.front(), {args.begin() + 1, args.end()}, log);
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace Gateway::Test {

// A uid (and gid) no other process on the machine runs under while this process lives.
uid_t unusedUid();

// Exit status of the forked child that ran `body` as unusedUid() with RLIMIT_NPROC 1: the
// body's return value, 128 + the signal that ended it, kBodyThrew when the body threw, or
// kThreadLimitIneffective when a thread could still be started there (the body then does
// not run).
inline constexpr int kBodyThrew = 124;
inline constexpr int kThreadLimitIneffective = 125;
int runWithoutThreads(std::function<int()> const& body);

// setpriv and prlimit arguments that run `command` as unusedUid() with at most `threads`
// processes and threads for that user.
std::vector<std::string> threadLimitedCommand(int threads, std::vector<std::string> const& command);

}  // namespace Gateway::Test
