#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

#include "platform/fault_env.h"
#include "platform/sha256.h"
#include "src/json/utf8.h"
#include "src/recover/recover_item.h"
#include "src/recover/recovered_name.h"
#include "src/recover/staged_copy.h"
#include "platform/forwarding_env.h"
#include "tests/support/temp_dir.h"

namespace holven::recover {
namespace {

using platform::Env;
using platform::IoErrorKind;
using platform::Fd;
using platform::IoError;
using testing::TempDir;
namespace fs = std::filesystem;

RecoveryItem item_for(const std::string& path, bool recoverable = true) {
  RecoveryItem item;
  item.id = "file-0123456789abcdef";
  item.source_path = path;
  item.recoverable = recoverable;
  return item;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Everything in a folder, names sorted, hidden ones included.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What must never change about a source: its bytes and its modification time.
struct SourceFingerprint {
  std::string sha256;
  std::int64_t mtime_ns;
  bool operator==(const SourceFingerprint&) const = default;
};

SourceFingerprint fingerprint(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {platform::sha256_hex(testing::read_file(path)),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

class RecoverCopy : public ::testing::Test {
 protected:
  PreparedDestination prepare() {
    auto prepared = prepare_recovery_destination(Env::real(), out.path(), std::nullopt);
    EXPECT_TRUE(prepared.ok()) << prepared.error().message;
    return prepared.ok() ? std::move(prepared).value() : PreparedDestination{};
  }

  TempDir src;
  TempDir out;
};

std::string repeated(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

TEST(RecoveredName, CollisionNamesKeepStemAndExtension) {
  struct Case {
    std::string name;
    std::uint32_t n;
    std::string expected;
  };
  const std::string cjk = "\xe5\x86\x99";  // 3 bytes
  const Case cases[] = {
      {"IMG_0001.JPG", 1, "IMG_0001 (recovered 1).JPG"},
      {"archive.tar.gz", 2, "archive.tar (recovered 2).gz"},
      {"README", 3, "README (recovered 3)"},
      {".profile", 1, ".profile (recovered 1)"},
      {"Recovered file", 1, "Recovered file (recovered 1)"},
      {"trailing.", 1, "trailing (recovered 1)."},
      {"bad\xff.txt", 1, "Recovered file (recovered 1).txt"},
      {"photo.\xfe", 4, "photo (recovered 4)"},
      {"x.jpg", 4294967295u, "x (recovered 4294967295).jpg"},
      // At the 255-byte limit the stem gives way, between characters.
      {std::string(251, 'a') + ".jpg", 1, std::string(237, 'a') + " (recovered 1).jpg"},
      {std::string(255, 'a'), 1, std::string(241, 'a') + " (recovered 1)"},
      {repeated(cjk, 83) + ".txt", 10, repeated(cjk, 78) + " (recovered 10).txt"},
      {"\xc3\xa9" + repeated("\xf0\x9f\x93\xb7", 63), 7, "\xc3\xa9" + repeated("\xf0\x9f\x93\xb7", 59) + " (recovered 7)"},
      // An extension that leaves no room for the stem goes.
      {"a." + std::string(252, 'b'), 1, "a (recovered 1)"},
  };
  for (const auto& c : cases) {
    std::string got = collision_name(c.name, c.n);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_LE(got.size(), kMaxFileNameBytes) << c.name;
  }
}

TEST(RecoveredName, ShortenedNamesKeepTheExtensionAndCutBetweenCharacters) {
  const std::string ya = "\xd1\x8f";  // Cyrillic, 2 bytes
  const std::string camera = "\xf0\x9f\x93\xb7";  // 4 bytes
  struct Case {
    std::string name;
    std::size_t max_bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", 255, "IMG_0001.JPG"},
      {std::string(255, 'a'), 255, std::string(255, 'a')},
      {repeated(ya, 130) + ".jpg", 255, repeated(ya, 125) + ".jpg"},  // 264 bytes
      {repeated(ya, 196) + ".jpg", 255, repeated(ya, 125) + ".jpg"},  // 396 bytes
      {repeated(ya, 150), 255, repeated(ya, 127)},                    // no extension: 254, not 255 bytes
      {"a.b.c" + repeated(ya, 130) + ".jpeg", 255, "a.b.c" + repeated(ya, 122) + ".jpeg"},
      {"x" + repeated(camera, 70) + ".png", 255, "x" + repeated(camera, 62) + ".png"},
      {"." + repeated(ya, 140), 255, "." + repeated(ya, 127)},  // a leading full stop is no extension
      // An extension that leaves no room for the stem: the name is cut whole.
      {"a." + std::string(300, 'b'), 255, "a." + std::string(253, 'b')},
      // Bytes that start no character count one each.
      {std::string(300, '\xff') + ".jpg", 255, std::string(251, '\xff') + ".jpg"},
      {repeated(ya, 30) + ".txt", 40, repeated(ya, 18) + ".txt"},
  };
  for (const Case& c : cases) {
    const std::string got = shortened_name(c.name, c.max_bytes);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_LE(got.size(), c.max_bytes) << c.name;
  }
  // A shortened name that is taken is numbered within the same limit.
  const std::string shortened = shortened_name(repeated(ya, 130) + ".jpg", kMaxFileNameBytes);
  EXPECT_EQ(collision_name(shortened, 1), repeated(ya, 118) + " (recovered 1).jpg");
}

// A file known to be short is marked by the same rules, the extension kept.
TEST(RecoveredName, IncompleteNamesKeepStemAndExtension) {
  const struct {
    std::string name;
    std::uint32_t n;
    std::string expected;
  } cases[] = {
      {"clip-00.mov", 1, "clip-00 (incomplete).mov"},
      {"clip-00.mov", 2, "clip-00 (incomplete 2).mov"},
      {"README", 1, "README (incomplete)"},
      {std::string(251, 'a') + ".jpg", 1, std::string(238, 'a') + " (incomplete).jpg"},
  };
  for (const auto& c : cases) {
    const std::string got = incomplete_name(c.name, c.n);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_LE(got.size(), kMaxFileNameBytes) << c.name;
  }
}

TEST(RecoveredName, BaseAndPartialNames) {
  EXPECT_EQ(base_name_for("/data/IMG_0001.JPG"), "IMG_0001.JPG");
  EXPECT_EQ(base_name_for("/"), "Recovered file");
  EXPECT_EQ(base_name_for(""), "Recovered file");
  EXPECT_EQ(base_name_for("/data/.."), "Recovered file");
  EXPECT_EQ(partial_name_for("IMG_0001.JPG"), ".IMG_0001.JPG.holven-partial");
  // Names that are not UTF-8 each get a temporary of their own, itself UTF-8.
  std::set<std::string> partials;
  for (const char* name : {"caf\xe9.txt", "r\xe9sum\xe9.txt", "bad\xff", "\xe9t\xe9"}) {
    std::string partial = partial_name_for(name);
    EXPECT_TRUE(partial.starts_with(".recovered~")) << partial;
    EXPECT_TRUE(is_partial_name(partial)) << partial;
    EXPECT_TRUE(json::is_valid_utf8(partial)) << partial;
    partials.insert(partial);
  }
  EXPECT_EQ(partials.size(), 4u);
}

TEST(RecoveredName, PortableNamesReplaceWhatWindowsDrivesCannotHold) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"a:b.jpg", "a_b.jpg"},
      {"why?*.txt", "why__.txt"},
      {"say \"hi\" <now> | then\\.doc", "say _hi_ _now_ _ then_.doc"},
      {"tab\there\x01.txt", "tab_here_.txt"},
      {"trail.", "trail_"},
      {"space ", "space_"},
      {"dots. .", "dots___"},
      {"bad\xff\xfe.jpg", "bad__.jpg"},
      {"caf\xc3\xa9 \xe5\x86\x99.jpg", "caf\xc3\xa9 \xe5\x86\x99.jpg"},  // UTF-8 stays
      {"\xe5\x86.jpg", "__.jpg"},                                    // a sequence cut short
      {"CON", "CON_"},
      {"con.txt", "con_.txt"},
      {"Com7.tar.gz", "Com7_.tar.gz"},
      {"LPT0.txt", "LPT0.txt"},
      {"console.txt", "console.txt"},
      {".hidden", ".hidden"},
  };
  for (const Case& c : cases) EXPECT_EQ(portable_name(c.name), c.expected) << c.name;
}

// A drive that keeps Windows' naming rules refuses a name that breaks them,
// each with its own error: ntfs-3g with windows_names EINVAL (for a created
// file and a name given by rename or link alike), exfat-fuse ENOENT, fusefat
// EPERM, and a name that is not UTF-8 EILSEQ.
class WindowsNamesEnv : public platform::ForwardingEnv {
 public:
  WindowsNamesEnv(Env& base, int code) : ForwardingEnv(base), code_(code) {}
  // The names refused: a name the drive will not hold is refused at each
  // step that tries it (the flagged rename, the link, the reservation).
  std::set<std::string> refused;
  Result<Fd, IoError> open_at(const Fd& dir, const std::string& name, const platform::OpenOptions& options) override {
    if ((options.create || options.create_new) && breaks_rules(name)) return Err(refuse("open " + name, name));
    return base_.open_at(dir, name, options);
  }
  Result<void, IoError> rename_no_replace_flag_at(const Fd& dir, const std::string& from, const Fd& to_dir,
                                                  const std::string& to) override {
    if (breaks_rules(to)) return Err(refuse("rename " + from, to));
    return base_.rename_no_replace_flag_at(dir, from, to_dir, to);
  }
  Result<void, IoError> link_at(const Fd& dir, const std::string& from, const Fd& to_dir,
                                const std::string& to) override {
    if (breaks_rules(to)) return Err(refuse("link " + from, to));
    return base_.link_at(dir, from, to_dir, to);
  }

 private:
  static bool breaks_rules(const std::string& name) {
    if (name.find_first_of(":?*\"<>|\\") != std::string::npos || !json::is_valid_utf8(name)) return true;
    if (name.ends_with('.') || name.ends_with(' ') || name.find("refused") != std::string::npos) return true;
    return name == "CON" || name.starts_with("CON.") || name.starts_with(".CON.");
  }
  IoError refuse(const std::string& what, const std::string& name) {
    refused.insert(name);
    return IoError::from_errno(code_, what);
  }
  int code_;
};

// A name such a drive will not hold is recovered under its portable form,
// collisions numbered from there; the drive's refusal costs one try. A name
// it refuses that has nothing to replace fails with the drive's error and
// leaves nothing.
TEST_F(RecoverCopy, ANameTheDriveCannotHoldIsRecoveredUnderItsPortableForm) {
  struct Drive {
    const char* what;
    int code;
  } drives[] = {{"ntfs-3g windows_names", EINVAL}, {"exfat-fuse", ENOENT}, {"fusefat", EPERM}, {"not UTF-8", EILSEQ}};
  struct Case {
    std::string name;
    std::string expected;  // "" when the copy fails
  } cases[] = {
      {"a:b.jpg", "a_b.jpg"},
      {"a?b.jpg", "a_b (recovered 1).jpg"},  // a_b.jpg is this run's now
      {"trail.", "trail_"},
      {"CON", "CON_"},
      {"r\xe9sum\xe9.txt", "r_sum_.txt"},
      {"taken<.jpg", "taken_ (recovered 1).jpg"},  // taken_.jpg was there before
      {"refused for another reason.jpg", ""},
  };
  for (const Drive& drive : drives) {
    SCOPED_TRACE(drive.what);
    TempDir from;
    TempDir into;
    into.write("taken_.jpg", "someone else's");
    auto prepared = prepare_recovery_destination(Env::real(), into.path(), std::nullopt);
    ASSERT_TRUE(prepared.ok());
    PreparedDestination dest = std::move(prepared).value();
    WindowsNamesEnv env(Env::real(), drive.code);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = from.write(c.name, "bytes of " + c.name);
      auto copied = recover_item(env, dest, item_for(path));
      if (c.expected.empty()) {
        ASSERT_FALSE(copied.ok());
        EXPECT_EQ(copied.error().os_code, drive.code);
        continue;
      }
      ASSERT_TRUE(copied.ok()) << copied.error().message;
      EXPECT_EQ(copied->destination_path, dest.root + "/" + c.expected);
      EXPECT_EQ(testing::read_file(dest.root + "/" + c.expected), "bytes of " + c.name);
    }
    EXPECT_EQ(env.refused.size(), 7u);  // once a name
    EXPECT_EQ(testing::read_file(dest.root + "/taken_.jpg"), "someone else's");
    EXPECT_EQ(names_in(dest.root).size(), std::size(cases));
  }
}

// A source whose names are longer than this machine's file systems hold (an
// NTFS volume holds 255 UTF-16 units a name): each long name below `root` is
// read from the short real file it stands for.
class LongNamedSourceEnv : public platform::ForwardingEnv {
 public:
  explicit LongNamedSourceEnv(Env& base) : ForwardingEnv(base) {}
  std::map<std::string, std::string> real_of;  // long path -> real path

  Result<platform::FileInfo, IoError> stat_no_follow(const std::string& path) override {
    return base_.stat_no_follow(real(path));
  }
  Result<Fd, IoError> open(const std::string& path, const platform::OpenOptions& options) override {
    return base_.open(real(path), options);
  }

 private:
  std::string real(const std::string& path) const {
    auto it = real_of.find(path);
    return it == real_of.end() ? path : it->second;
  }
};

// A drive that holds names of at most `limit` bytes, as ext4 does 255.
class ShortNamesEnv : public platform::ForwardingEnv {
 public:
  ShortNamesEnv(Env& base, std::size_t limit) : ForwardingEnv(base), limit_(limit) {}
  int refused = 0;
  Result<std::uint64_t, IoError> name_max(const Fd&) override { return limit_; }
  Result<Fd, IoError> open_at(const Fd& dir, const std::string& name, const platform::OpenOptions& options) override {
    if (name.size() > limit_) return Err(refuse("open " + name));
    return base_.open_at(dir, name, options);
  }
  Result<void, IoError> rename_no_replace_flag_at(const Fd& dir, const std::string& from, const Fd& to_dir,
                                                  const std::string& to) override {
    if (to.size() > limit_) return Err(refuse("rename " + from));
    return base_.rename_no_replace_flag_at(dir, from, to_dir, to);
  }

 private:
  IoError refuse(const std::string& what) {
    ++refused;
    return IoError::from_errno(ENAMETOOLONG, what);
  }
  std::size_t limit_;
};

// A name longer than the drive holds is recovered under its shortened form,
// the extension kept; two long names alike in what is kept are numbered
// apart within the limit, and the words of no failure name a temporary.
TEST_F(RecoverCopy, ANameLongerThanTheDriveHoldsIsShortenedAndNumberedWithinTheLimit) {
  const std::string ya = "\xd1\x8f";
  struct Drive {
    const char* what;
    std::size_t limit;  // 0: the real folder's own
  } drives[] = {{"this machine's folder", 0}, {"a drive of 100-byte names", 100}};
  for (const Drive& drive : drives) {
    SCOPED_TRACE(drive.what);
    TempDir from;
    TempDir into;
    LongNamedSourceEnv source_env(Env::real());
    ShortNamesEnv short_names(source_env, drive.limit == 0 ? 1000 : drive.limit);
    Env& env = drive.limit == 0 ? static_cast<Env&>(source_env) : short_names;
    const std::size_t limit = drive.limit == 0 ? kMaxFileNameBytes : drive.limit;
    auto prepared = prepare_recovery_destination(Env::real(), into.path(), std::nullopt);
    ASSERT_TRUE(prepared.ok());
    PreparedDestination dest = std::move(prepared).value();
    const std::string names[] = {repeated(ya, 130) + ".jpg", repeated(ya, 196) + ".jpg",
                                 repeated(ya, 131) + "-2.jpg", repeated(ya, 150)};
    std::set<std::string> given;
    for (std::size_t i = 0; i < std::size(names); ++i) {
      const std::string real = from.write("f" + std::to_string(i), "bytes " + std::to_string(i));
      const std::string path = from.path() + "/" + names[i];
      source_env.real_of[path] = real;
      auto copied = recover_item(env, dest, item_for(path));
      ASSERT_TRUE(copied.ok()) << copied.error().message;
      const std::string name = platform::file_name(copied->destination_path);
      EXPECT_LE(name.size(), limit) << name;
      EXPECT_TRUE(json::is_valid_utf8(name)) << name;
      EXPECT_EQ(name.ends_with(".jpg"), names[i].ends_with(".jpg")) << name;
      EXPECT_TRUE(name.starts_with(repeated(ya, 20))) << name;
      EXPECT_EQ(testing::read_file(copied->destination_path), "bytes " + std::to_string(i));
      given.insert(name);
    }
    EXPECT_EQ(given.size(), std::size(names));
    if (drive.limit == 0) {
      const std::string first = shortened_name(names[0], limit);
      EXPECT_TRUE(given.contains(first));
      EXPECT_TRUE(given.contains(collision_name(first, 1))) << "the 396-byte name shortens to the first one's";
    }
    EXPECT_EQ(names_in(dest.root).size(), std::size(names));  // no temporary left
  }

  // A drive whose names are too short for any temporary: the copy fails in
  // words that name no temporary, and leaves nothing.
  TempDir into;
  auto prepared = prepare_recovery_destination(Env::real(), into.path(), std::nullopt);
  ASSERT_TRUE(prepared.ok());
  PreparedDestination dest = std::move(prepared).value();
  ShortNamesEnv tiny(Env::real(), 12);
  auto failed = recover_item(tiny, dest, item_for(src.write("photo.jpg", "bytes")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "The file's name is longer than the recovery destination can hold");
  EXPECT_TRUE(names_in(dest.root).empty());
}

TEST_F(RecoverCopy, CopiesBytesUnderTheOwnNameAndLeavesTheSourceAlone) {
  std::string bytes = random_bytes(3 * kRecoveryChunkBytes + 123, 1);
  std::string path = src.write("IMG_0001.JPG", bytes);
  SourceFingerprint before = fingerprint(path);
  PreparedDestination dest = prepare();

  auto copied = recover_item(Env::real(), dest, item_for(path));

  ASSERT_TRUE(copied.ok()) << copied.error().message;
  EXPECT_EQ(copied->item_id, "file-0123456789abcdef");
  EXPECT_EQ(copied->destination_path, dest.root + "/IMG_0001.JPG");
  EXPECT_EQ(copied->bytes_written, bytes.size());
  EXPECT_EQ(testing::read_file(copied->destination_path), bytes);
  EXPECT_EQ(names_in(dest.root), std::vector<std::string>{"IMG_0001.JPG"});
  EXPECT_EQ(fingerprint(path), before);
}

TEST_F(RecoverCopy, EmptyFileIsCopied) {
  std::string path = src.write("empty.txt", "");
  PreparedDestination dest = prepare();
  auto copied = recover_item(Env::real(), dest, item_for(path));
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  EXPECT_EQ(copied->bytes_written, 0u);
  EXPECT_TRUE(fs::is_regular_file(dest.root + "/empty.txt"));
}

TEST_F(RecoverCopy, SameNamesInOneRunGetNumberedWithoutRetrying) {
  std::string a = src.write("a/IMG_0001.JPG", "first");
  std::string b = src.write("b/IMG_0001.JPG", "second");
  std::string c = src.write("c/IMG_0001.JPG", "third");
  PreparedDestination dest = prepare();

  for (const auto& path : {a, b, c}) ASSERT_TRUE(recover_item(Env::real(), dest, item_for(path)).ok());
  // The user removes the first numbered copy; the run does not go back to 1.
  fs::remove(dest.root + "/IMG_0001 (recovered 1).JPG");
  auto fourth = recover_item(Env::real(), dest, item_for(a));

  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(fourth->destination_path, dest.root + "/IMG_0001 (recovered 3).JPG");
  EXPECT_EQ(testing::read_file(dest.root + "/IMG_0001.JPG"), "first");
  EXPECT_EQ(testing::read_file(dest.root + "/IMG_0001 (recovered 2).JPG"), "third");
  EXPECT_EQ(dest.used_names.at("IMG_0001.JPG"), 4u);
}

TEST_F(RecoverCopy, ExistingFilesAtTheDestinationAreNeverTouched) {
  std::string path = src.write("report.docx", "new");
  out.write("report.docx", "mine");
  out.write("report (recovered 1).docx", "mine too");
  PreparedDestination dest = prepare();

  auto copied = recover_item(Env::real(), dest, item_for(path));

  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied->destination_path, dest.root + "/report (recovered 2).docx");
  EXPECT_EQ(testing::read_file(dest.root + "/report.docx"), "mine");
  EXPECT_EQ(testing::read_file(dest.root + "/report (recovered 1).docx"), "mine too");
}

TEST_F(RecoverCopy, DanglingLinkAtTheTargetCountsAsTaken) {
  std::string path = src.write("notes.txt", "n");
  ASSERT_EQ(::symlink("/nonexistent/target", out.file("notes.txt").c_str()), 0);
  PreparedDestination dest = prepare();
  auto copied = recover_item(Env::real(), dest, item_for(path));
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied->destination_path, dest.root + "/notes (recovered 1).txt");
}

// A file that appears at the chosen name between the choice and the rename
// is kept; the copy moves on to the next free name.
class SquattingEnv : public platform::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  Result<void, IoError> rename_no_replace_flag_at(const Fd& dir, const std::string& from, const Fd& to_dir,
                                                  const std::string& to) override {
    if (!squatted_ && !recover::is_partial_name(to)) {
      squatted_ = true;
      std::ofstream(base_.final_path(dir).value() + "/" + to) << "appeared meanwhile";
    }
    return base_.rename_no_replace_flag_at(dir, from, to_dir, to);
  }
  bool squatted_ = false;
};

TEST_F(RecoverCopy, FileAppearingAtTheTargetBeforeTheRenameIsNotReplaced) {
  std::string path = src.write("IMG_0002.JPG", "recovered bytes");
  PreparedDestination dest = prepare();
  SquattingEnv env(Env::real());

  auto copied = recover_item(env, dest, item_for(path));

  ASSERT_TRUE(copied.ok()) << copied.error().message;
  EXPECT_EQ(copied->destination_path, dest.root + "/IMG_0002 (recovered 1).JPG");
  EXPECT_EQ(testing::read_file(dest.root + "/IMG_0002.JPG"), "appeared meanwhile");
  EXPECT_EQ(testing::read_file(copied->destination_path), "recovered bytes");
  EXPECT_EQ(names_in(dest.root), (std::vector<std::string>{"IMG_0002 (recovered 1).JPG", "IMG_0002.JPG"}));
}

TEST_F(RecoverCopy, SourceWithoutNameIsNamedRecoveredFile) {
  out.write("Recovered file", "already here");
  PreparedDestination dest = prepare();

  // "/" is a directory and is refused, but its name is reserved first.
  auto refused = recover_item(Env::real(), dest, item_for("/"));

  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(dest.used_names.at("Recovered file"), 2u);
  EXPECT_EQ(reserve_recovery_name(dest, "Recovered file").value(), "Recovered file (recovered 2)");
}

TEST_F(RecoverCopy, NotRecoverableFailsButReservesItsName) {
  std::string path = src.write("secret.pdf", "x");
  PreparedDestination dest = prepare();

  auto refused = recover_item(Env::real(), dest, item_for(path, false));
  auto next = recover_item(Env::real(), dest, item_for(path));

  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, IoErrorKind::PermissionDenied);
  EXPECT_EQ(refused.error().message, "item is not marked recoverable");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->destination_path, dest.root + "/secret (recovered 1).pdf");
}

TEST_F(RecoverCopy, SourcesThatAreNotRegularFilesAreRefusedWithoutHanging) {
  std::string dir = src.mkdir("folder");
  std::string target = src.write("target.txt", "t");
  std::string link = src.file("link.txt");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string fifo = src.file("pipe.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PreparedDestination dest = prepare();

  for (const auto& path : {dir, link, fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    auto refused = recover_item(Env::real(), dest, item_for(path));
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput) << path;
    EXPECT_EQ(refused.error().message, "recovery source must be a regular file, not a link") << path;
  }
  EXPECT_TRUE(names_in(dest.root).empty());
}

TEST_F(RecoverCopy, MissingSourceReturnsTheOsErrorAndLeavesNothing) {
  PreparedDestination dest = prepare();
  auto failed = recover_item(Env::real(), dest, item_for(src.file("gone.bin")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(names_in(dest.root).empty());
}

// Sets the cancel flag once the copy has read `after_reads` chunks.
class CancellingEnv : public platform::ForwardingEnv {
 public:
  CancellingEnv(Env& base, std::atomic<bool>& flag, int after_reads)
      : ForwardingEnv(base), flag_(flag), left_(after_reads) {}
  // Copies by read and write, so that every chunk passes through read().
  Result<std::size_t, IoError> copy_file_range(const Fd&, const Fd&, std::size_t) override {
    return Err(IoError::of(IoErrorKind::Unsupported, "not here"));
  }
  Result<std::size_t, IoError> read(const Fd& fd, void* b, std::size_t n) override {
    ++reads_;
    if (--left_ == 0) flag_.store(true);
    return base_.read(fd, b, n);
  }
  std::atomic<bool>& flag_;
  int left_;
  int reads_ = 0;
};

TEST_F(RecoverCopy, CancelInTheMiddleStopsWithinOneChunkAndLeavesNothing) {
  std::string path = src.write("big.mov", random_bytes(8 * kRecoveryChunkBytes, 2));
  SourceFingerprint before = fingerprint(path);
  PreparedDestination dest = prepare();
  std::atomic<bool> cancel{false};
  CancellingEnv env(Env::real(), cancel, 3);

  auto result = recover_item(env, dest, item_for(path), &cancel);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, IoErrorKind::Interrupted);
  EXPECT_EQ(result.error().message, "recovery cancelled");
  EXPECT_EQ(env.reads_, 3);
  EXPECT_TRUE(names_in(dest.root).empty());
  EXPECT_EQ(fingerprint(path), before);
}

TEST_F(RecoverCopy, CancelAfterTheLastChunkStillPreventsTheRename) {
  std::string path = src.write("small.txt", "tiny");
  PreparedDestination dest = prepare();
  std::atomic<bool> cancel{false};
  CancellingEnv env(Env::real(), cancel, 1);  // the read of the last (and only) chunk

  auto result = recover_item(env, dest, item_for(path), &cancel);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "recovery cancelled");
  EXPECT_TRUE(names_in(dest.root).empty());
}

// Appends to the source after the first chunk, as a program still writing
// the file would.
class GrowingSourceEnv : public platform::ForwardingEnv {
 public:
  GrowingSourceEnv(Env& base, std::string path, std::string extra)
      : ForwardingEnv(base), path_(std::move(path)), extra_(std::move(extra)) {}
  Result<std::size_t, IoError> copy_file_range(const Fd&, const Fd&, std::size_t) override {
    return Err(IoError::of(IoErrorKind::Unsupported, "not here"));
  }
  Result<std::size_t, IoError> read(const Fd& fd, void* b, std::size_t n) override {
    auto got = base_.read(fd, b, n);
    if (!done_) {
      done_ = true;
      std::ofstream(path_, std::ios::app | std::ios::binary) << extra_;
    }
    return got;
  }
  std::string path_, extra_;
  bool done_ = false;
};

TEST_F(RecoverCopy, SourceChangingWhileCopiedIsReportedAsInvalidData) {
  std::string path = src.write("growing.log", random_bytes(2 * kRecoveryChunkBytes, 3));
  PreparedDestination dest = prepare();
  GrowingSourceEnv env(Env::real(), path, "more lines\n");

  auto result = recover_item(env, dest, item_for(path));

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(result.error().message, "recovery source changed while it was copied");
  EXPECT_TRUE(names_in(dest.root).empty());
}

// Another run's temporary file may still be in use: it is neither deleted nor
// allowed to block the copy, which takes the next free name instead.
TEST_F(RecoverCopy, StalePartialFileOfAnotherRunIsLeftAloneAndTheCopyMovesOn) {
  std::string path = src.write("IMG_0001.JPG", "fresh");
  out.write(".IMG_0001.JPG.holven-partial", "not ours");
  out.write(".IMG_0001 (recovered 1).JPG.holven-partial", "not ours either");
  PreparedDestination dest = prepare();

  auto result = recover_item(Env::real(), dest, item_for(path));

  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->destination_path, dest.root + "/IMG_0001 (recovered 2).JPG");
  EXPECT_EQ(testing::read_file(result->destination_path), "fresh");
  EXPECT_EQ(testing::read_file(dest.root + "/.IMG_0001.JPG.holven-partial"), "not ours");
  EXPECT_EQ(names_in(dest.root), (std::vector<std::string>{".IMG_0001 (recovered 1).JPG.holven-partial",
                                                          ".IMG_0001.JPG.holven-partial",
                                                          "IMG_0001 (recovered 2).JPG"}));
}

TEST_F(RecoverCopy, FailedWriteFlushOrRenameRemovesOnlyTheOwnPartialFile) {
  struct Case {
    platform::FaultOp op;
    int errno_code;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {platform::FaultOp::Write, ENOSPC, IoErrorKind::StorageFull},
      {platform::FaultOp::Flush, EIO, IoErrorKind::Other},
      {platform::FaultOp::Rename, EIO, IoErrorKind::Other},
  };
  std::string path = src.write("clip.mp4", random_bytes(kRecoveryChunkBytes + 5, 4));
  SourceFingerprint before = fingerprint(path);
  for (const auto& c : cases) {
    TempDir fresh;
    auto dest = prepare_recovery_destination(Env::real(), fresh.path(), std::nullopt);
    ASSERT_TRUE(dest.ok());
    platform::FaultEnv env(Env::real());
    // The way the drive takes names is asked before any copy, as a run does.
    ASSERT_TRUE(ask_no_replace_way(env, *dest).ok());
    env.fail_nth(c.op, 1, c.errno_code);

    auto result = recover_item(env, *dest, item_for(path));

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_TRUE(names_in(dest->root).empty()) << result.error().message;
  }
  EXPECT_EQ(fingerprint(path), before);
}

// Records where writeback was started and whether a flush came first;
// copies by read and write when the kernel copy is turned off.
class WritebackRecordingEnv : public platform::ForwardingEnv {
 public:
  WritebackRecordingEnv(Env& base, bool kernel_copy) : ForwardingEnv(base), kernel_copy_(kernel_copy) {}
  Result<std::size_t, IoError> copy_file_range(const Fd& in, const Fd& out, std::size_t len) override {
    if (!kernel_copy_) return Err(IoError::of(IoErrorKind::Unsupported, "not here"));
    return base_.copy_file_range(in, out, len);
  }
  Result<void, IoError> start_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t length) override {
    ranges_.push_back({offset, length, flushed_});
    return base_.start_writeback(fd, offset, length);
  }
  // Each wait, with the end of the last range started before it.
  Result<void, IoError> finish_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t length) override {
    waits_.push_back({offset, length, ranges_.empty() ? 0 : ranges_.back().offset});
    return base_.finish_writeback(fd, offset, length);
  }
  // Each release, with the length last waited for before it.
  void release_cached(const Fd& fd, std::uint64_t offset, std::uint64_t length) override {
    releases_.push_back({offset, length, waits_.empty() ? 0 : waits_.back().length});
    base_.release_cached(fd, offset, length);
  }
  Result<void, IoError> flush(const Fd& fd) override {
    flushed_ = true;
    return base_.flush(fd);
  }
  struct Range {
    std::uint64_t offset;
    std::uint64_t length;
    bool after_flush;
  };
  struct Wait {
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t last_started;  // offset of the range started just before it
  };
  struct Release {
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t waited;  // length of the wait just before it
  };
  bool kernel_copy_;
  bool flushed_ = false;
  std::vector<Range> ranges_;
  std::vector<Wait> waits_;
  std::vector<Release> releases_;
};

// A large copy is handed to the disk in order, without gaps, while it is
// still being copied (by either way of copying), so that its flush finds
// little left, and never more than two ranges of it are on their way at once:
// each range started is followed by a wait for everything before it, and
// what was waited for leaves the page cache. A small one is left whole to the
// flush. The bytes are the same.
TEST_F(RecoverCopy, LargeCopyIsWrittenBackWhileCopiedAndSmallOnesWaitForTheFlush) {
  struct Case {
    std::size_t size;
    bool kernel_copy;
  };
  const Case cases[] = {
      {20 * kRecoveryChunkBytes + 5, true},
      {20 * kRecoveryChunkBytes + 5, false},
      {3 * kRecoveryChunkBytes, true},
  };
  const std::string large = random_bytes(20 * kRecoveryChunkBytes + 5, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.kernel_copy ? " by kernel copy" : " by read and write"));
    TempDir from;
    TempDir fresh;
    std::string bytes = large.substr(0, c.size);
    std::string path = from.write("clip.mov", bytes);
    auto dest = prepare_recovery_destination(Env::real(), fresh.path(), std::nullopt);
    ASSERT_TRUE(dest.ok());
    WritebackRecordingEnv env(Env::real(), c.kernel_copy);

    auto result = recover_item(env, *dest, item_for(path));

    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(testing::read_file(result.value().destination_path), bytes);
    if (c.size < 4 * kRecoveryChunkBytes) {
      EXPECT_TRUE(env.ranges_.empty());
      EXPECT_TRUE(env.waits_.empty());
      EXPECT_TRUE(env.releases_.empty());
      continue;
    }
    ASSERT_EQ(env.waits_.size() + 1, env.ranges_.size());
    for (const auto& wait : env.waits_) {
      EXPECT_EQ(wait.offset, 0u);
      EXPECT_EQ(wait.length, wait.last_started);
    }
    ASSERT_EQ(env.releases_.size(), env.waits_.size());
    for (const auto& release : env.releases_) {
      EXPECT_EQ(release.offset, 0u);
      EXPECT_EQ(release.length, release.waited);  // only what is on the disk
    }
    ASSERT_FALSE(env.ranges_.empty());
    std::uint64_t next = 0;
    for (const auto& range : env.ranges_) {
      EXPECT_EQ(range.offset, next);
      EXPECT_FALSE(range.after_flush);
      next = range.offset + range.length;
    }
    EXPECT_LE(next, c.size);
    EXPECT_GT(next, c.size / 2);
  }
}

// Counts the kernel copies asked for; refuses them all when told to.
class KernelCopyCountingEnv : public platform::ForwardingEnv {
 public:
  KernelCopyCountingEnv(Env& base, bool refuse) : ForwardingEnv(base), refuse_(refuse) {}
  Result<std::size_t, IoError> copy_file_range(const Fd& in, const Fd& out, std::size_t len) override {
    ++asked_;
    if (refuse_) return Err(IoError::of(IoErrorKind::Unsupported, "not between these file systems"));
    return base_.copy_file_range(in, out, len);
  }
  bool refuse_;
  int asked_ = 0;
};

// Once the kernel refuses to copy from a source's file system into the
// destination, the run's later files from there are read and written without
// asking again; a kernel that copies is asked for every file. Either way the
// bytes are whole.
TEST_F(RecoverCopy, AKernelCopyRefusedOnceIsNotAskedForAgainFromThatFileSystem) {
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "copied");
    TempDir from;
    TempDir fresh;
    auto dest = prepare_recovery_destination(Env::real(), fresh.path(), std::nullopt);
    ASSERT_TRUE(dest.ok());
    KernelCopyCountingEnv env(Env::real(), refuse);
    for (int i = 0; i < 3; ++i) {
      std::string bytes = random_bytes(5'000 + static_cast<std::size_t>(i), 20 + static_cast<unsigned>(i));
      std::string path = from.write("f" + std::to_string(i) + ".jpg", bytes);

      auto result = recover_item(env, *dest, item_for(path));

      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(testing::read_file(result.value().destination_path), bytes);
    }
    if (refuse) {
      EXPECT_EQ(env.asked_, 1);
    } else {
      EXPECT_GE(env.asked_, 3);
    }
  }
}

}  // namespace
}  // namespace holven::recover
