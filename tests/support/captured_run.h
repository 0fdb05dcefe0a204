#pragma once
// Runs a program to its end with a given standard input and captures standard output and
// standard error separately (for byte-exact checks of a command-line tool's output).
//
//   auto r = Gateway::Test::runCaptured(PALINOR_CRYPT_BIN, {"-e", "-"}, "secret\n",
//                                       {{"PALINOR_AES_KEY", std::nullopt}});
//   EXPECT_EQ(r.status, 0);  EXPECT_EQ(r.out, "AES256:...\n");
//
// `env` adds or replaces variables of the inherited environment; std::nullopt removes one.
// A child still running after `timeout` is killed; its status is then -1.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Gateway::Test {

struct CapturedRun {
  int status = -1;  // exit code, 128 + signal for a death by signal, -1 after the timeout
  std::string out;
  std::string err;
};

CapturedRun runCaptured(std::string const& program, std::vector<std::string> const& args,
                        std::string const& input = {},
                        std::map<std::string, std::optional<std::string>> const& env = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace Gateway::Test
