// TempDir: a fresh private directory under $TMPDIR (or /tmp) for one test,
// removed with everything inside when the object goes away.
#pragma once

#include <string>
#include <string_view>

namespace holven::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(std::string_view name) const;
  // Writes `bytes` to path()/name (creating parent folders) and returns the full path.
  std::string write(std::string_view name, std::string_view bytes) const;
  // Creates path()/name as a directory (and its parents) and returns the full path.
  std::string mkdir(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of a file; fails the current test if it cannot be read.
std::string read_file(const std::string& path);

}  // namespace holven::testing
