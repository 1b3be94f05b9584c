/*
 * Checks a JSON record that names a source disk, its mounted volumes and the roots to reconnect.
 * Building validates the values, persisting writes them under a name that must be free, and
 * reading validates the text again, since a file may hold anything. Many cases start from one good
 * record and change a single thing. Error texts are compared through message_of, and counting
 * directory entries shows whether a temporary sibling was left behind.
 */
#include "app/storage/restore_record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/fault_env.h"
#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace {

namespace fs = std::filesystem;
using holven::testing::read_file;
using holven::testing::TempDir;

// Sixty-four lower-case hex digits. The tests vary its length and case to probe the rule, so it
// has to be valid itself.
const std::string kMedia = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The values are chosen to strain the encoding: a space in a mount point, commas inside the
// options and backslashes in the roots.
DurableRestoreRecord two_root_record() {
  return build_durable_restore_record("windows:physicaldrive2049", kMedia, 67'108'864, {"D:\\", "E:\\"},
                                      {{"/dev/loop3p1", "/media/a b", "ext4", "rw,relatime"},
                                       {"/dev/loop3p2", "/media/c", "fuseblk", "rw,user_id=0,allow_other"}})
      .value();
}

// Errors here are objects with a kind of their own text field, so the message is taken out; a
// success reads as <ok> and shows up plainly in a failed comparison.
std::string message_of(const auto& result) { return result.ok() ? std::string("<ok>") : result.error().message; }

// Counts the names directly in the folder, a leftover temporary file included, without going into
// subfolders.
std::size_t entries(const std::string& dir) { return std::distance(fs::directory_iterator(dir), {}); }

TEST(RestoreRecord, GoldenOneLineEncodingAndRoundTrip) {
  TempDir dir;
  DurableRestoreRecord record = two_root_record();
  const std::string expected =
      R"({"version":1,"platform":"windows","backingDeviceId":"windows:physicaldrive2049","mediaIdentity":")" + kMedia +
      R"(","mediaCapacityBytes":67108864,"mountedVolumes":[{"devicePath":"/dev/loop3p1","mountPoint":"/media/a b",)"
      R"("fileSystem":"ext4","options":"rw,relatime"},{"devicePath":"/dev/loop3p2","mountPoint":"/media/c",)"
      R"("fileSystem":"fuseblk","options":"rw,user_id=0,allow_other"}],"reconnectRoots":["D:\\","E:\\"]})";
  EXPECT_EQ(encode_durable_restore_record(record), expected);

  std::string path = dir.file(".Holvenmarsh Restore job-1.json");
  ASSERT_TRUE(persist_durable_restore_record(platform::Env::real(), path, record).ok());
  // The file holds exactly the encoded text, with no newline at the end.
  EXPECT_EQ(read_file(path), expected);
  // Owner read and write are the only permission bits allowed, so other users cannot open the
  // record.
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(dir.path()), 1u);  // no sibling left behind
  auto back = read_durable_restore_record(platform::Env::real(), path);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // The reader returns an optional, so this also fails if it reports that there is no record.
  EXPECT_EQ(back.value(), record);
}

TEST(RestoreRecord, BuildRefusesMissingMediaFactsAndBrokenLimits) {
  struct Case {
    const char* what;
    std::optional<std::string> media;
    std::optional<std::uint64_t> capacity;
    std::string device = "windows:physicaldrive1";
    std::size_t roots = 1;
    std::string expected;
  } cases[] = {
      {"no identity", std::nullopt, 1, {}, 1, "The source media identity is unavailable"},
      {"no capacity", kMedia, std::nullopt, {}, 1, "The source media capacity is unavailable"},
      {"zero capacity", kMedia, 0, {}, 1, "The source media capacity is unavailable"},
      {"63 digits", kMedia.substr(1), 1, {}, 1, std::string(kRestoreRecordRuleBroken)},
      {"65 digits", kMedia + "0", 1, {}, 1, std::string(kRestoreRecordRuleBroken)},
      {"upper case", "A" + kMedia.substr(1), 1, {}, 1, std::string(kRestoreRecordRuleBroken)},
      {"empty device", kMedia, 1, "", 1, std::string(kRestoreRecordRuleBroken)},
      {"1024-byte device", kMedia, 1, std::string(1024, 'x'), 1, "<ok>"},
      {"1025-byte device", kMedia, 1, std::string(1025, 'x'), 1, std::string(kRestoreRecordRuleBroken)},
      {"64 roots", kMedia, 1, "windows:physicaldrive1", 64, "<ok>"},
      {"65 roots", kMedia, 1, "windows:physicaldrive1", 65, std::string(kRestoreRecordRuleBroken)},
  };
  for (const Case& c : cases) {
    // The roots are all the same text, so repeats are allowed and still count towards the limit:
    // 64 pass and 65 do not.
    std::vector<std::string> roots(c.roots, "D:\\");
    EXPECT_EQ(message_of(build_durable_restore_record(c.device, c.media, c.capacity, roots, {})), c.expected)
        << c.what;
  }
}

// A record padded through one mount option so that its encoding has exactly `size` bytes.
DurableRestoreRecord record_of_size(std::size_t size) {
  DurableRestoreRecord record = two_root_record();
  // The letter `o` needs no JSON escape, so each one added lengthens the encoding by exactly one
  // byte. `size` must not be below the unpadded length, or the unsigned subtraction wraps around.
  std::size_t base = encode_durable_restore_record(record).size();
  record.mounted_volumes[0].options += std::string(size - base, 'o');
  return record;
}

TEST(RestoreRecord, SizeLimitOnWriteAndOnRead) {
  TempDir dir;
  auto& env = platform::Env::real();
  DurableRestoreRecord largest = record_of_size(kRestoreRecordMaxBytes);
  // The limit is inclusive: 65,536 bytes are written and read back, while 65,537 are refused on
  // both sides.
  ASSERT_EQ(encode_durable_restore_record(largest).size(), 65'536u);
  ASSERT_TRUE(persist_durable_restore_record(env, dir.file("max.json"), largest).ok());
  EXPECT_EQ(read_durable_restore_record(env, dir.file("max.json")).value(), largest);

  EXPECT_EQ(message_of(persist_durable_restore_record(env, dir.file("over.json"), record_of_size(65'537))),
            "The mount cleanup state exceeds its safety limit");
  EXPECT_FALSE(fs::exists(dir.file("over.json")));
  // Written directly, because persist refuses this size and the reader's own limit would otherwise
  // not be reached.
  dir.write("over.json", encode_durable_restore_record(record_of_size(65'537)));
  EXPECT_EQ(message_of(read_durable_restore_record(env, dir.file("over.json"))),
            "The durable mount cleanup record is not a safe bounded regular file");
}

TEST(RestoreRecord, ReaderRefusesMalformedAndUnsafeRecords) {
  TempDir dir;
  auto& env = platform::Env::real();
  const std::string good = encode_durable_restore_record(two_root_record());
  // Changes the first match only. `from` must occur in the good record, since replace throws when
  // find returns npos.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string roots65 = "[";
  // The comma goes before each element but the first. The C++ escapes leave "D:\\" in the text,
  // which JSON reads as D:\, so the number of roots is the one thing wrong with the record.
  for (int i = 0; i < 65; ++i) roots65 += std::string(i ? "," : "") + "\"D:\\\\\"";
  roots65 += "]";
  const std::string invalid = "The mount cleanup record is invalid: ";
  const std::string rule(kRestoreRecordRuleBroken);
  struct Case {
    const char* what;
    std::string text;
    // Only the beginning is compared, because a parser message may go on after it; the case `{`
    // pins just the common opening. An empty file gets the file-check message, not a parse error.
    std::string expected_prefix;
  } cases[] = {
      {"extra key", replaced("\"version\":1,", "\"version\":1,\"extra\":0,"), invalid + "unknown field `extra`"},
      {"missing key", replaced("\"platform\":\"windows\",", ""), invalid + "missing field `platform`"},
      {"repeated key", replaced("\"version\":1,", "\"version\":1,\"version\":1,"), invalid + "duplicate field `version`"},
      {"extra key in a volume", replaced("\"options\":\"rw,relatime\"", "\"options\":\"rw\",\"uid\":0"),
       invalid + "unknown field `uid`"},
      {"version 2", replaced("\"version\":1", "\"version\":2"), rule},
      {"upper-case hex", replaced(kMedia, "A" + kMedia.substr(1)), rule},
      {"zero capacity", replaced("67108864", "0"), rule},
      {"65 roots", replaced(R"(["D:\\","E:\\"])", roots65), rule},
      {"trailing text", good + "x", invalid + "trailing characters"},
      {"not json", "{", invalid},
      {"empty", "", "The durable mount cleanup record is not a safe bounded regular file"},
  };
  for (const Case& c : cases) {
    dir.write("r.json", c.text);
    std::string got = message_of(read_durable_restore_record(env, dir.file("r.json")));
    EXPECT_EQ(got.substr(0, c.expected_prefix.size()), c.expected_prefix) << c.what << ": " << got;
  }
  // The same values as an array in key order are a record too.
  dir.write("array.json", "[1,\"windows\",\"windows:physicaldrive1\",\"" + kMedia + "\",5,[],[\"D:\\\\\"]]");
  EXPECT_TRUE(read_durable_restore_record(env, dir.file("array.json")).ok());

  fs::create_directory(dir.file("a-directory"));
  dir.write("target.json", good);
  // The link points to a valid record, so the refusal is about the link and not about the content.
  fs::create_symlink(dir.file("target.json"), dir.file("link.json"));
  for (const char* name : {"a-directory", "link.json"}) {
    EXPECT_EQ(message_of(read_durable_restore_record(env, dir.file(name))),
              "The durable mount cleanup record is not a safe bounded regular file")
        << name;
  }
  // A missing file is no error: the result is ok with an empty optional, which lets a caller tell
  // "no record" from "a record that cannot be read".
  auto none = read_durable_restore_record(env, dir.file("missing.json"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
}

TEST(RestoreRecord, AnExistingRecordIsNeverReplaced) {
  TempDir dir;
  // The old content is not even a valid record. It must survive anyway, since persist goes by the
  // name being taken and not by what is stored there.
  std::string path = dir.write("r.json", "older record");
  EXPECT_EQ(message_of(persist_durable_restore_record(platform::Env::real(), path, two_root_record())),
            "Could not create the durable mount cleanup record: File exists (os error 17)");
  EXPECT_EQ(read_file(path), "older record");
  EXPECT_EQ(entries(dir.path()), 1u);
  // A dangling link occupies the name too. Persisting must neither replace it nor write through
  // it, which would create the target.
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling.json"));
  EXPECT_FALSE(persist_durable_restore_record(platform::Env::real(), dir.file("dangling.json"), two_root_record()).ok());
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
}

TEST(RestoreRecord, ParentMustBeAnExistingDirectory) {
  TempDir dir;
  dir.write("file", "x");
  // One parent does not exist and the other is a regular file. Both get the same message, in place
  // of the system's differing errors.
  for (std::string path : {dir.file("missing/r.json"), dir.file("file/r.json")}) {
    EXPECT_EQ(message_of(persist_durable_restore_record(platform::Env::real(), path, two_root_record())),
              "The mount cleanup record parent is unavailable");
  }
}

// A crash or failure at any step leaves neither a partial record under the
// final name (which would block every later run) nor the sibling.
TEST(RestoreRecord, FailedWriteFlushOrRenameLeavesNothing) {
  // The wording depends on the step and the code. A rename that fails with EEXIST means the final
  // name was taken and reads "Could not create", while the same step failing with EIO reads "Could
  // not persist".
  struct Case {
    platform::FaultOp op;
    int code;
    std::string expected;
    int nth = 1;
  } cases[] = {
      {platform::FaultOp::Write, ENOSPC,
       "Could not persist the durable mount cleanup record: No space left on device (os error 28)"},
      {platform::FaultOp::Flush, EIO, "Could not persist the durable mount cleanup record: Input/output error (os error 5)"},
      {platform::FaultOp::Rename, EIO, "Could not persist the durable mount cleanup record: Input/output error (os error 5)"},
      {platform::FaultOp::Rename, EEXIST, "Could not create the durable mount cleanup record: File exists (os error 17)"},
      // The first open holds the parent folder.
      {platform::FaultOp::Open, EACCES, "Could not create the durable mount cleanup record: Permission denied (os error 13)",
       2},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A new wrapper for each case, so the count of calls starts afresh and `nth` refers to this
    // attempt alone.
    platform::FaultEnv env(platform::Env::real());
    env.fail_nth(c.op, c.nth, c.code);
    std::string path = dir.file("r.json");
    EXPECT_EQ(message_of(persist_durable_restore_record(env, path, two_root_record())), c.expected);
    // Nothing at all may remain, whether the failure came before the temporary file was made,
    // while it was written or at the rename.
    EXPECT_EQ(entries(dir.path()), 0u) << c.expected;
    // The next attempt is not blocked.
    EXPECT_TRUE(persist_durable_restore_record(platform::Env::real(), path, two_root_record()).ok());
  }
}

}  // namespace
}  // namespace holven::storage
