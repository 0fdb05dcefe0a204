#include "tests/support/lookup_shim.h"

#include <fstream>
#include <thread>

namespace Gateway::Test {

LookupShim::LookupShim(TempDir const& dir, std::string const& name) : recordFile(dir.file(name + ".txt")) {}

std::map<std::string, std::string> LookupShim::env() const {
  // A sanitizer runtime must come first in the list of loaded libraries, or it refuses to run.
  std::string const runtime = PALINOR_SANITIZER_RUNTIME;
  std::string const preload = runtime.empty() ? PALINOR_LOOKUP_SHIM : runtime + " " + PALINOR_LOOKUP_SHIM;
  return {{"LD_PRELOAD", preload}, {"PALINOR_LOOKUP_RECORD", recordFile}};
}

std::vector<std::string> LookupShim::lines() const {
  std::vector<std::string> out;
  std::ifstream in(recordFile);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool LookupShim::waitFor(size_t count, std::chrono::milliseconds timeout) const {
  auto const end = std::chrono::steady_clock::now() + timeout;
  while (lines().size() < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace Gateway::Test
