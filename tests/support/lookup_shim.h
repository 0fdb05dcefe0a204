#pragma once
// Name lookups of a gateway under test, slowed down or recorded (lookup_shim.c, loaded with
// LD_PRELOAD; the sanitizer runtime, when the build has one, is loaded before it).
//
//   Gateway::Test::TempDir dir;
//   Gateway::Test::LookupShim lookups(dir);
//   Gateway::Test::GatewayProcess gw(dir, yaml, {}, lookups.env());
//   ... a target or verification URL named "slow.palinor.test" ...
//   lookups.waitFor(2, 10s);        // two lookups have started
//   lookups.lines();                // {"slow.palinor.test 5678", ...}
//
// In that process names under "palinor.test" never reach DNS: each lookup of one is recorded
// as it starts ("<name> <service>"); "slow.palinor.test" is answered as 127.0.0.1 after 3 s
// (or the slow time given), "fast.palinor.test" at once, every other name there is not found.
// Other names resolve as usual. allLines() holds every lookup of the process, of any name.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace Gateway::Test {

class LookupShim {
 public:
  static constexpr char const* SLOW_NAME = "slow.palinor.test";
  static constexpr char const* FAST_NAME = "fast.palinor.test";
  static constexpr std::chrono::seconds SLOW_TIME{3};

  explicit LookupShim(TempDir const& dir, std::string const& name = "lookups",
                      std::chrono::seconds slowTime = SLOW_TIME);
  // Environment for the process under test.
  std::map<std::string, std::string> env() const;
  // The lookups recorded so far, in the order they started.
  std::vector<std::string> lines() const;
  // Every lookup of the process so far, of any name (a null name is "-").
  std::vector<std::string> allLines() const;
  // Waits until at least `count` lookups have started.
  bool waitFor(size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::string recordFile;
  std::string allRecordFile;
  std::chrono::seconds slowTime;
};

}  // namespace Gateway::Test
