#pragma once
// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
//
//   Gateway::Test::TempDir dir;
//   std::string cfg = dir.write("gw.yaml", "gwservers: ...");   // returns the full path
//   std::string p = dir.path() + "/x";
//
// Set PGW_KEEP_TEMP=1 in the environment to keep the directories for inspection.
#include <string>

namespace Gateway::Test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;

  std::string const& path() const { return dir; }
  // Path of a file inside the directory.
  std::string file(std::string const& name) const { return dir + "/" + name; }
  // Writes (replaces) a file inside the directory and returns its path.
  std::string write(std::string const& name, std::string const& content) const;
  // Whole content of a file inside the directory (empty when missing).
  std::string read(std::string const& name) const;

 private:
  std::string dir;
};

}  // namespace Gateway::Test
