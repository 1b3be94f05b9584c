/*
 * Builds a chain of nested folders through directory descriptors, puts one file at its end, and
 * removes the chain from its first folder down on destruction.
 */
#include "tests/support/deep_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace holven::testing {

DeepTree::DeepTree(const std::string& root, int levels, const std::string& name, const std::string& bytes)
    : top_(root) {
  int dir = ::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  path_ = root;
  for (int i = 0; i < levels; ++i) {
    // Level 0 is all 'a', level 1 all 'b', and level 26 starts over at 'a'. With the slash each
    // level adds 251 bytes, so 17 levels give 4267, past Linux's PATH_MAX of 4096.
    std::string part(250, static_cast<char>('a' + i % 26));
    if (i == 0) top_ += "/" + part;
    EXPECT_EQ(::mkdirat(dir, part.c_str(), 0700), 0);
    // Each step is relative to the parent's descriptor, so no call sees more than one folder name.
    int next = ::openat(dir, part.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    path_ += "/" + part;
  }
  int fd = ::openat(dir, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ::close(dir);
  path_ += "/" + name;
}

// rm copes with a tree deeper than one path may be long.
DeepTree::~DeepTree() { (void)std::system(("rm -rf '" + top_ + "'").c_str()); }

}  // namespace holven::testing
