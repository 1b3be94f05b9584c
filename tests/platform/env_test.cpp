/*
 * Runs the real Env on files in temporary folders and compares its answers with direct system
 * calls or known contents. Most of the weight is on identity: links are not followed, and work
 * done through a descriptor stays with the opened object whatever happens to its path. Later tests
 * wrap the same Env in FaultEnv to make chosen calls fail, and check hashing, random bytes and
 * clocks. Results are tested with ok() before their values are used, because a failed call carries
 * an error instead.
 */
#include "platform/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "platform/fault_env.h"
#include "platform/sha256.h"
#include "tests/support/temp_dir.h"

namespace holven::platform {
namespace {

using holven::testing::TempDir;

// The low 8 bits of the minor number stay at the bottom, the major number starts at bit 8, and the
// rest of the minor number is shifted up by 12. Minor 300 is 0x12c, so it splits into 0x2c and
// 0x100 << 12; major 259 is 0x103 and gives 0x10300.
TEST(PosixEnv, DeviceSerialFoldsLikeTheKernel) {
  EXPECT_EQ(fold_device_serial(makedev(8, 1)), 0x801u);
  EXPECT_EQ(fold_device_serial(makedev(259, 0)), 0x10300u);
  EXPECT_EQ(fold_device_serial(makedev(7, 300)), 0x2cu | (7u << 8) | (0x100u << 12));
}

TEST(PosixEnv, OpenRefusesToFollowAFinalLink) {
  TempDir dir;
  std::string target = dir.write("target.txt", "hello");
  std::string link = dir.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto opened = Env::real().open(link, OpenOptions::inspect());
  ASSERT_FALSE(opened.ok());
  // ELOOP shows that the link itself was refused; a missing or unreadable target would give
  // another code.
  EXPECT_EQ(opened.error().os_code, ELOOP);
  auto info = Env::real().stat_no_follow(link);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->is_symlink());
}

// A plain blocking open of a FIFO for reading waits until a writer appears. None ever does here,
// so a regression shows as a hung test rather than a failed expectation.
TEST(PosixEnv, InspectOpenDoesNotHangOnAFifo) {
  TempDir dir;
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto opened = open_and_stat(Env::real(), fifo);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->info.type, FileType::Fifo);
}

TEST(PosixEnv, IdentityAndFinalPathComeFromTheDescriptor) {
  TempDir dir;
  std::string path = dir.write("a.bin", "abc");
  auto opened = open_and_stat(Env::real(), path);
  ASSERT_TRUE(opened.ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(opened->info.identity().file_index, st.st_ino);
  EXPECT_EQ(opened->info.size, 3u);
  auto canonical = Env::real().canonical_path(path);
  ASSERT_TRUE(canonical.ok());
  auto final_path = Env::real().final_path(opened->fd);
  ASSERT_TRUE(final_path.ok());
  // Both sides are resolved paths, so the comparison still holds when the temporary folder is
  // itself reached through a link.
  EXPECT_EQ(*final_path, *canonical);
}

TEST(PosixEnv, CreateNewRefusesAnExistingName) {
  TempDir dir;
  std::string path = dir.write("exists", "x");
  auto opened = Env::real().open(path, OpenOptions::new_private_file());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, IoErrorKind::AlreadyExists);
}

// A held folder stays the folder it was when its path is swapped for a link:
// every descriptor-relative call acts inside it, none reaches the link's target.
TEST(PosixEnv, DescriptorRelativeCallsStayInTheHeldFolderAfterASwap) {
  TempDir dir;
  Env& env = Env::real();
  std::string held_path = dir.mkdir("held");
  std::string other = dir.mkdir("other");
  dir.write("other/victim", "keep");
  dir.write("held/victim", "mine");
  dir.write("held/old", "old");
  OpenOptions as_directory;
  as_directory.directory = true;
  auto held = env.open(held_path, as_directory);
  ASSERT_TRUE(held.ok());
  auto held_info = env.stat(*held);
  ASSERT_TRUE(held_info.ok());
  EXPECT_EQ(held_info->owner, ::geteuid());
  EXPECT_EQ(held_info->group, ::getegid());

  // Renaming the folder does not disturb the open descriptor, which follows the folder to "moved".
  // The old path then becomes a link to "other", so any call that went back to the path would
  // touch the wrong "victim".
  ASSERT_EQ(::rename(held_path.c_str(), dir.file("moved").c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), held_path.c_str()), 0);
  EXPECT_FALSE(env.open(held_path, as_directory).ok());

  auto created = env.open_at(*held, "new", OpenOptions::new_private_file());
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(env.set_owner(*created, held_info->owner, held_info->group).ok());
  ASSERT_TRUE(env.remove_file_at(*held, "victim").ok());
  EXPECT_EQ(env.stat_at(*held, "victim").error().kind, IoErrorKind::NotFound);
  ASSERT_TRUE(env.create_directory_at(*held, "sub", 0700).ok());
  // Both names exist at this point, so the call must fail and leave "new" in place for the
  // replacing rename that follows.
  auto no_replace = env.rename_no_replace_flag_at(*held, "new", *held, "old");
  ASSERT_FALSE(no_replace.ok());
  EXPECT_EQ(no_replace.error().kind, IoErrorKind::AlreadyExists);
  ASSERT_TRUE(env.rename_replace_at(*held, "new", *held, "old").ok());
  ASSERT_TRUE(env.rename_no_replace_flag_at(*held, "old", *held, "published").ok());

  auto entries = env.list_open_directory(*held);
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  // "victim" was removed, "new" replaced "old" and was then renamed to "published", so with the
  // created "sub" exactly two names remain.
  EXPECT_EQ(names, (std::vector<std::string>{"published", "sub"}));
  auto sub = env.stat_at(*held, "sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(sub->is_directory());
  EXPECT_EQ(sub->mode & 0777, 0700u);
  // The link itself, not its target.
  ASSERT_EQ(::symlink("published", dir.file("moved/link").c_str()), 0);
  auto link = env.stat_at(*held, "link");
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->is_symlink());

  auto untouched = env.list_directory(other);
  ASSERT_TRUE(untouched.ok());
  ASSERT_EQ(untouched->size(), 1u);
  EXPECT_EQ(holven::testing::read_file(dir.file("other/victim")), "keep");
}

TEST(PosixEnv, MountPlacementTellsAMountRootAndUnmountRefusesAPlainFolder) {
  TempDir dir;
  Env& env = Env::real();
  OpenOptions as_directory;
  as_directory.directory = true;
  auto root = env.open("/", as_directory);
  ASSERT_TRUE(root.ok());
  auto placed = env.mount_placement(*root);
  ASSERT_TRUE(placed.ok());
  EXPECT_TRUE(placed->mount_root);
  EXPECT_NE(placed->mount_id, 0u);

  auto inner = env.open(dir.mkdir("plain"), as_directory);
  ASSERT_TRUE(inner.ok());
  auto inner_placed = env.mount_placement(*inner);
  ASSERT_TRUE(inner_placed.ok());
  EXPECT_FALSE(inner_placed->mount_root);
  auto held = env.open(dir.path(), as_directory);
  ASSERT_TRUE(held.ok());
  // "plain" is an ordinary folder, not a mount, so there is nothing to detach; the descriptor
  // opened on it must still work afterwards.
  EXPECT_FALSE(env.unmount_at(*held, "plain").ok());
  EXPECT_TRUE(env.stat(*inner).ok());
}

TEST(PosixEnv, PositionedWriteReadAndFreeSpace) {
  TempDir dir;
  Env& env = Env::real();
  auto fd = env.open(dir.file("f"), OpenOptions::new_private_file());
  ASSERT_TRUE(fd.ok());
  // The tail is written first, at offset 6, which leaves a gap of six bytes. "hello " then fills
  // offsets 0 to 5, giving 11 bytes in all, so the result depends on the offsets and not on the
  // order of the writes.
  ASSERT_TRUE(env.write_all_at(*fd, "world", 5, 6).ok());
  ASSERT_TRUE(env.write_all_at(*fd, "hello ", 6, 0).ok());
  ASSERT_TRUE(env.flush(*fd).ok());
  char buf[16] = {};
  auto n = env.read_at(*fd, buf, sizeof buf, 0);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello world");
  auto info = env.stat(*fd);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->mode & 0777, 0600u);
  auto space = env.free_space(dir.path());
  ASSERT_TRUE(space.ok());
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->free_bytes, space->total_bytes);
}

// Between two file systems, where copy_file_range answers EXDEV, the kernel
// copy still moves every byte, at both files' offsets, a chunk at a time.
TEST(PosixEnv, KernelCopyBetweenTwoFileSystemsMovesEveryByte) {
  TempDir from;
  char pattern[] = "/dev/shm/holven-kernel-copy-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm here";
  std::string other = pattern;
  struct stat a {}, b {};
  ASSERT_EQ(::stat(from.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(other.c_str(), &b), 0);
  // On a single file system the copy would not cross a boundary and the case under test would not
  // arise, so the new folder is removed and the test skipped.
  if (a.st_dev == b.st_dev) {
    ::rmdir(other.c_str());
    GTEST_SKIP() << "the temporary folder and /dev/shm are one file system here";
  }
  // Three chunks of 1 MiB plus 5 bytes force several calls and a final short one.
  std::string bytes(3 * (1 << 20) + 5, '\0');
  // With i * 131 alone the bytes would repeat every 256; the second term changes the pattern every
  // 4099 bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4099);
  Env& env = Env::real();
  auto in = env.open(from.write("source", bytes), OpenOptions::read_only());
  auto out = env.open(other + "/copy", OpenOptions::new_private_file());
  ASSERT_TRUE(in.ok() && out.ok());
  std::size_t copied = 0;
  for (;;) {
    auto n = env.copy_file_range(*in, *out, 1 << 20);
    ASSERT_TRUE(n.ok()) << n.error().message;
    // Zero means the end of the source. A count below the limit is allowed, so only the sum is
    // compared with the size.
    if (*n == 0) break;
    EXPECT_LE(*n, std::size_t{1} << 20);
    copied += *n;
  }
  // The spare byte lets a copy that is too long show up as a different size after the resize. The
  // file is read back before it is unlinked, and the checks wait until the folder is gone.
  std::string back(bytes.size() + 1, '\0');
  auto read = env.read_at(*out, back.data(), back.size(), 0);
  ::unlink((other + "/copy").c_str());
  ::rmdir(other.c_str());
  EXPECT_EQ(copied, bytes.size());
  ASSERT_TRUE(read.ok());
  back.resize(*read);
  EXPECT_TRUE(back == bytes);
  EXPECT_EQ(::lseek(in->get(), 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
  EXPECT_EQ(::lseek(out->get(), 0, SEEK_CUR), static_cast<off_t>(bytes.size()));
}

TEST(PosixEnv, PathPieces) {
  struct Case { const char* path; const char* parent; const char* name; };
  // A trailing or doubled slash does not add an empty piece, a bare name has "." as its parent,
  // and the root is its own parent with an empty name.
  const Case cases[] = {
      {"/a/b", "/a", "b"}, {"/a/b/", "/a", "b"}, {"b", ".", "b"}, {"/", "/", ""}, {"/x", "/", "x"}, {"a//b", "a", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
  }
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
}

TEST(FaultEnv, FailsExactlyTheNthCallOfItsKind) {
  TempDir dir;
  FaultEnv env(Env::real());
  auto fd = env.open(dir.file("f"), OpenOptions::new_private_file());
  ASSERT_TRUE(fd.ok());
  // Only the second write fails; the third goes through again. The failed call is counted too, so
  // the total is 3, and its "b" never reaches the file, which ends as "ac".
  env.fail_nth(FaultOp::Write, 2, ENOSPC);
  EXPECT_TRUE(env.write_all(*fd, "a", 1).ok());
  auto second = env.write_all(*fd, "b", 1);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, IoErrorKind::StorageFull);
  EXPECT_TRUE(env.write_all(*fd, "c", 1).ok());
  EXPECT_EQ(env.calls(FaultOp::Write), 3);

  env.fail_nth(FaultOp::Flush, 1, EIO);
  EXPECT_FALSE(env.flush(*fd).ok());
  EXPECT_TRUE(env.flush(*fd).ok());

  std::string a = dir.write("a", "1");
  // Unlike fail_nth, this keeps failing from the given call onward until clear(). The last rename
  // can succeed because the failed ones left "a" where it was.
  env.fail_from(FaultOp::Rename, 1, EIO);
  EXPECT_FALSE(env.rename_replace(a, dir.file("b")).ok());
  EXPECT_FALSE(env.rename_replace(a, dir.file("b")).ok());
  env.clear();
  EXPECT_TRUE(env.rename_replace(a, dir.file("b")).ok());
  EXPECT_EQ(holven::testing::read_file(dir.file("f")), "ac");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" and then "bc" must give the digest of "abc", so the split between updates does not
  // matter.
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

TEST(Clock, RandomBytesAndTimesAreSane) {
  Env& env = Env::real();
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(env.random_bytes(a, sizeof a).ok());
  ASSERT_TRUE(env.random_bytes(b, sizeof b).ok());
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
  // The bound also catches a wrong unit: a count in seconds would be about a thousand times too
  // small.
  EXPECT_GT(env.now_unix_ms(), 1'700'000'000'000u);
  std::uint64_t s1 = env.steady_ms();
  // Equality is allowed because both readings can fall within the same millisecond.
  EXPECT_GE(env.steady_ms(), s1);
}

}  // namespace
}  // namespace holven::platform
