/*
 * Points a child process at the preloaded lookup library and reads back what that library
 * recorded. env builds the variables that load the library and name two record files in the test
 * directory. lines, allLines and waitFor reread those files on every call, so they see the lookups
 * the child has made up to that moment.
 */
#include "tests/support/lookup_shim.h"

#include <fstream>
#include <thread>

namespace Gateway::Test {

namespace {

std::vector<std::string> readLines(std::string const& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

LookupShim::LookupShim(TempDir const& dir, std::string const& name, std::chrono::seconds slowTime)
    : recordFile(dir.file(name + ".txt")), allRecordFile(dir.file(name + "-all.txt")), slowTime(slowTime) {}

std::map<std::string, std::string> LookupShim::env() const {
  // A sanitizer runtime must come first in the list of loaded libraries, or it refuses to run.
  std::string const runtime = PALINOR_SANITIZER_RUNTIME;
  // With a sanitizer runtime, the preload value is both paths separated by a space, with the
  // runtime first.
  std::string const preload = runtime.empty() ? PALINOR_LOOKUP_SHIM : runtime + " " + PALINOR_LOOKUP_SHIM;
  return {{"LD_PRELOAD", preload},
          {"PALINOR_LOOKUP_RECORD", recordFile},
          {"PALINOR_LOOKUP_RECORD_ALL", allRecordFile},
          {"PALINOR_LOOKUP_SLOW_SECONDS", std::to_string(slowTime.count())}};
}

std::vector<std::string> LookupShim::lines() const { return readLines(recordFile); }

std::vector<std::string> LookupShim::allLines() const { return readLines(allRecordFile); }

bool LookupShim::waitFor(size_t count, std::chrono::milliseconds timeout) const {
  auto const end = std::chrono::steady_clock::now() + timeout;
  while (lines().size() < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace Gateway::Test
