// DeepTree: a file below a path longer than one system call takes, for the
// tests of code that must reach such files through the folders it holds.
#pragma once

#include <string>

namespace holven::testing {

// A chain of `levels` folders of 250-byte names below `root`, made one level
// at a time (the whole path is beyond what one call takes), holding `name`
// with `bytes`; removed again with everything below it.
class DeepTree {
 public:
  DeepTree(const std::string& root, int levels, const std::string& name, const std::string& bytes);
  ~DeepTree();
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;

  // The file's whole path.
  const std::string& path() const { return path_; }

 private:
  std::string top_;
  std::string path_;
};

}  // namespace holven::testing
