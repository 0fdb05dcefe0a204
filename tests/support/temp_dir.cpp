#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Gateway::Test {

TempDir::TempDir() {
  char const* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pgw-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("TempDir: mkdtemp " + pattern);
  dir = buf.data();
}

TempDir::~TempDir() {
  char const* keep = std::getenv("PGW_KEEP_TEMP");
  if (keep && *keep == '1') return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string TempDir::write(std::string const& name, std::string const& content) const {
  std::string path = file(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("TempDir: cannot write " + path);
  return path;
}

std::string TempDir::read(std::string const& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace Gateway::Test
