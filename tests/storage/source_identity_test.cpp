/*
 * Checks the derived source ids, media identities and selection tokens against digests worked out
 * a second time by a Python script, so a mistake in the byte layout cannot simply agree with
 * itself. The script's output lines are matched by position, so its print calls and the
 * expectations must keep one order. The tests after the first need no Python: they cover which
 * identifiers count, the accepted id shape, and the refusal of a token once its key, inputs or
 * text differ.
 */
#include "app/storage/source_identity.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/command_runner.h"

namespace holven::storage {
namespace {

using namespace std::chrono_literals;

// The byte layouts written out independently, in Python's hashlib.
constexpr const char* kReference = R"PY(
import hashlib, struct
def u64(n): return struct.pack('<Q', n)
def media(cap, keys):
    keys = sorted(set(k.strip().lower() for k in keys if k.strip()))
    b = b'Holvenmarsh physical media identity v1\0windows\0' + u64(cap or 0)
    for k in keys: b += u64(len(k.encode())) + k.encode()
    return hashlib.sha256(b).hexdigest()
def attach(label, kind, key):
    return 'windows:' + kind + ':' + hashlib.sha256(label + b'\0windows\0' + key.encode()).hexdigest()[:32]
def token(kind, texts, cap):
    b = b'holvenmarsh/source-selection/v1' + bytes(range(32)) + bytes([kind])
    for t in texts: b += u64(len(t.encode())) + t.encode()
    return hashlib.sha256(b + u64(cap)).hexdigest()
print(media(500107862016, ['serial:XYZ9', 'unique:ABC123']))
print(media(None, ['unique:ABC123']))
print(attach(b'Holvenmarsh logical volume attachment id v1', 'volume', 'physicaldrive2:e'))
print(attach(b'Holvenmarsh physical attachment id v1', 'device', 'windows:physicaldrive2'))
print(token(1, ['windows:volume:x', 'windows:physicaldrive2', 'm' * 64, '1b2c3d4e-aaaa-bbbb-cccc-0123456789ab'], 1 << 30))
print(token(1, ['windows:volume:x', 'windows:physicaldrive2', '', ''], 0))
print(token(2, ['windows:device:y', 'windows:physicaldrive2', 'm' * 64, ''], 500107862016))
)PY";

// Returns one entry for each printed line. If python3 does not exit normally the list stays empty;
// a non-zero exit is reported but whatever was printed is still returned, so the caller must check
// the size.
std::vector<std::string> reference_digests() {
  platform::CommandOutcome outcome = platform::run_command({"python3", {"-c", kReference}}, 20s);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  EXPECT_TRUE(exited != nullptr && exited->exit_code == 0) << (exited ? exited->standard_error : "python3 did not run");
  std::vector<std::string> lines;
  if (exited == nullptr) return lines;
  std::istringstream in(exited->standard_output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Byte i holds i, the same 32 bytes the script writes with bytes(range(32)); changing one side
// alone breaks the token comparisons.
SelectionKey test_key() {
  SelectionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

TEST(SourceIdentity, DigestsMatchAnIndependentReference) {
  std::vector<std::string> ref = reference_digests();
  // Seven prints give seven lines; this fatal check stops the test before ref[0] to ref[6] can
  // index a short list.
  ASSERT_EQ(ref.size(), 7u);
  // Letter case and surrounding white space of either identifier change nothing.
  EXPECT_EQ(physical_media_identity(500107862016, "ABC123 ", "XYZ9", false), ref[0]);
  EXPECT_EQ(physical_media_identity(500107862016, "abc123", "  xyz9", false), ref[0]);
  // A removable disk counts its UniqueId only; unknown capacity digests as 0.
  EXPECT_EQ(physical_media_identity(std::nullopt, "ABC123", "XYZ9", true), ref[1]);
  EXPECT_EQ(physical_media_identity(0, "ABC123", "XYZ9", true), ref[1]);

  // volume_key(2, "E") has to come out as physicaldrive2:e, letter lowered, because the script
  // hashes that literal text and keeps the first 32 hex digits.
  EXPECT_EQ(logical_volume_attachment_id(kPlatformWord, volume_key(2, "E")), ref[2]);
  EXPECT_EQ(physical_attachment_id(kPlatformWord, device_key(2)), ref[3]);

  const SelectionKey key = test_key();
  // The script puts each text's length before it as eight little-endian bytes, so moving a
  // character from one text to the next changes the digest.
  EXPECT_EQ(derive_selection_token(key, {SourceKind::LogicalVolume, "windows:volume:x", "windows:physicaldrive2",
                                         std::string(64, 'm'), "1b2c3d4e-aaaa-bbbb-cccc-0123456789ab", 1u << 30}),
            ref[4]);
  // Absent texts and capacity digest as empty and 0.
  EXPECT_EQ(derive_selection_token(
                key, {SourceKind::LogicalVolume, "windows:volume:x", "windows:physicaldrive2", std::nullopt, std::nullopt,
                      std::nullopt}),
            ref[5]);
  EXPECT_EQ(derive_selection_token(key, {SourceKind::LogicalVolume, "windows:volume:x", "windows:physicaldrive2", "",
                                         "", 0}),
            ref[5]);
  // A disk's token never covers a fourth text.
  EXPECT_EQ(derive_selection_token(key, {SourceKind::PhysicalDevice, "windows:device:y", "windows:physicaldrive2",
                                         std::string(64, 'm'), "ignored", 500107862016}),
            ref[6]);
}

TEST(SourceIdentity, MediaIdentityNeedsAUsableIdentifier) {
  struct Case {
    std::optional<std::uint64_t> capacity;
    std::string_view unique_id, serial;
    bool removable;
    bool has_identity;
  };
  // A placeholder such as none, a run of zeros or the O.E.M. filler counts as no identifier at
  // all.
  const Case cases[] = {
      {1000, "none", "XYZ9-1234", true, false},  // removable: the serial does not count
      {1000, "none", "XYZ9-1234", false, true},  // fixed: the serial alone serves
      {1000, "0000-0000", "To be filled by O.E.M.", false, false},
      {std::nullopt, "", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(physical_media_identity(c.capacity, c.unique_id, c.serial, c.removable).has_value(), c.has_identity)
        << c.unique_id << "/" << c.serial;
  }
  EXPECT_NE(physical_media_identity(1000, "ABC123", "", false), physical_media_identity(1001, "ABC123", "", false));
  // Blank keys are dropped first, and with none left there is no identity, even though a capacity
  // is given.
  EXPECT_EQ(physical_media_identity_digest("windows", 5, {"  ", ""}), std::nullopt);
  EXPECT_NE(logical_volume_attachment_id(kPlatformWord, volume_key(2, "E")),
            logical_volume_attachment_id(kPlatformWord, volume_key(2, "F")));
}

TEST(SourceIdentity, OpaqueIdShape) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    bool ok;
  };
  // Each refused row breaks the shape in one place: 31 or 33 digits instead of 32, capital hex
  // digits, an unlisted platform or kind word, a trailing part, or an empty kind.
  const Case cases[] = {
      {"windows:volume:" + hex32, true},
      {"macos:device:" + hex32, true},
      {"windows:volume:" + hex32.substr(1), false},
      {"windows:volume:" + hex32 + "0", false},
      {"windows:volume:0123456789ABCDEF0123456789abcdef", false},
      {"linux:volume:" + hex32, false},
      {"windows:disk:" + hex32, false},
      {"windows:volume:" + hex32 + ":x", false},
      {"windows::" + hex32, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_opaque_source_id(c.text), c.ok) << c.text;
  // The disk number goes into the hash, so even the largest 32-bit value leaves the id at its
  // fixed length.
  EXPECT_TRUE(is_opaque_source_id(physical_attachment_id(kPlatformWord, device_key(4294967295u))));
}

TEST(SourceIdentity, TokenVerification) {
  const SelectionKey key = test_key();
  const SelectionTokenInputs volume{SourceKind::LogicalVolume, "windows:volume:x", "windows:physicaldrive2",
                                    std::nullopt, std::nullopt, 1024};
  const std::string token = derive_selection_token(key, volume);
  EXPECT_TRUE(verify_selection_token(key, volume, token).ok());

  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  SelectionKey earlier_run = key;
  // Turns the last key byte from 31 into 30: one changed bit is enough to void a token.
  earlier_run[31] ^= 1;
  SelectionTokenInputs grown = volume;
  grown.capacity_bytes = 2048;
  for (const auto& [presented, inputs, run_key] :
       {std::tuple{upper, volume, key}, std::tuple{token + " ", volume, key}, std::tuple{token, volume, earlier_run},
        std::tuple{token, grown, key}, std::tuple{std::string(), volume, key}}) {
    auto r = verify_selection_token(run_key, inputs, presented);
    ASSERT_FALSE(r.ok()) << presented;
    // The five refusals carry the same error, so a caller cannot tell a wrong key from changed
    // inputs or altered text.
    EXPECT_EQ(r.error(), kSelectionRefusal);
  }
}

}  // namespace
}  // namespace holven::storage
