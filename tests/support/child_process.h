#pragma once
// A child process with its standard output and standard error captured in one file.
//
//   Gateway::Test::TempDir dir;
//   Gateway::Test::ChildProcess gw(PALINOR_GATEWAY_BIN, {"-c", cfgPath},
//                                  dir.file("gw.log"), {{"MY_VAR", "1"}});
//   ASSERT_TRUE(gw.waitForLine("Listening on", std::chrono::seconds(10))) << gw.output();
//   gw.sendSignal(SIGINT);
//   EXPECT_EQ(gw.waitExit(std::chrono::seconds(10)), 2);
//
// The child inherits the environment plus the given variables (which replace inherited
// ones of the same name). Its standard input is /dev/null, or the terminal given (a pseudo-
// terminal's slave path, see PseudoTerminal), which then is also its controlling terminal in
// a session of its own. The destructor kills (SIGKILL) and reaps a child that is still running.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Gateway::Test {

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[0] is the program itself). Throws std::runtime_error
  // when the process cannot be started.
  ChildProcess(std::string const& program, std::vector<std::string> const& args,
               std::string const& outputFile, std::map<std::string, std::string> const& env = {},
               std::string const& terminal = "");
  ~ChildProcess();
  ChildProcess(ChildProcess const&) = delete;
  ChildProcess& operator=(ChildProcess const&) = delete;

  pid_t pid() const { return child; }
  std::string const& outputPath() const { return outFile; }
  // Everything the child has written so far.
  std::string output() const;
  // Waits until the output contains `text` (searched from the start, or from byte `from`).
  bool waitForLine(std::string const& text, std::chrono::milliseconds timeout,
                   size_t from = 0) const;
  // Number of non-overlapping occurrences of `text` in the output so far.
  size_t count(std::string const& text) const;
  void sendSignal(int sig) const;
  // Exit status: the code for a normal exit, 128 + signal number for a death by signal,
  // std::nullopt when the child still runs after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t child = -1;
  std::optional<int> status;
  std::string outFile;
};

}  // namespace Gateway::Test
