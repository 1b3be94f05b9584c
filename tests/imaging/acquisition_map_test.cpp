// The map's validation rules in their order, its JSON form, and the creation
// of a new map.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "src/acquisition/acquisition_map.h"
#include "tests/imaging/imaging_fixtures.h"

namespace holven::acquisition {
namespace {

using namespace testing;

// Builds the map that most tests start from: 12288 bytes split into recovered, unreadable and
// pending extents of 4096 bytes each. The extents touch, cover the whole capacity and differ in
// state from their neighbours, so the map passes validation as it stands, and an edit to it breaks
// only what the edit touches.
AcquisitionMap three_extent_map() {
  AcquisitionMap m = new_map(3 * 4096);
  m.extents = {{0, 4096, R()}, {4096, 4096, U(1)}, {8192, 4096, P()}};
  return m;
}

// Folds acceptance and refusal into one string, so a single comparison in the rule table covers
// both outcomes. The error is read only after the ok() check.
std::string invalid_text(const MapResult& r) {
  if (r.ok()) return "ok";
  return r.error().text();
}

// One row of the rule table: an edit that turns the valid three-extent map into the case under
// test, and the text validation must then give. The edit is a std::function because some rows
// capture local strings.
struct RuleCase {
  const char* name;
  std::function<void(AcquisitionMap&)> edit;
  std::string expected;  // full displayed text, or "ok"
};

// Applies one edit at a time to a valid map and compares the complete text. Where an edit breaks
// several rules, the expected text also fixes which rule is checked first. Setting the destination
// size to 0, for example, also makes it differ from the capacity, yet the zero-size message must
// win.
TEST(AcquisitionMapValidation, EachRuleWithItsMessage) {
  const std::string kInvalid = "acquisition map is invalid: ";
  // Sits exactly on the accepted length; the row that appends one more byte, giving 1025, is
  // refused.
  const std::string id1024(1024, 'a');
  std::string three_byte_chars;
  // Gives 300 characters in 900 bytes. The middle byte 0x82 would be a control character if read
  // as a code point of its own, so this text passes only if the check decodes UTF-8 rather than
  // testing single bytes. The U+0085 row is the counterpart: there the decoded character really is
  // a control character.
  for (int i = 0; i < 300; ++i) three_byte_chars += "\xe2\x82\xac";  // U+20AC
  // The rows share the captured strings by reference, so these must outlive the table. Size limits
  // are tried at the edge as well as beyond it: 16 retry passes are accepted and 17 refused, and 3
  // of 3 completed passes are accepted while 4 of 3 are refused.
  const RuleCase cases[] = {
      {"valid", [](AcquisitionMap&) {}, "ok"},
      {"version 2 wins over everything",
       [](AcquisitionMap& m) {
         // The emptied media ID and extent list would each be refused on their own, so the
         // expected text proves that the version is checked before either of them.
         m.format_version = 2;
         m.source.media_id.clear();
         m.extents.clear();
       },
       "acquisition map version 2 is unsupported"},
      {"media id of 1024 bytes", [&](AcquisitionMap& m) { m.source.media_id = id1024; }, "ok"},
      {"900 bytes of three-byte characters", [&](AcquisitionMap& m) { m.source.media_id = three_byte_chars; }, "ok"},
      {"media id of 1025 bytes", [&](AcquisitionMap& m) { m.source.media_id = id1024 + "a"; },
       kInvalid + "source media ID is empty, too long, or contains control characters"},
      {"empty fingerprint", [](AcquisitionMap& m) { m.source.fingerprint.clear(); },
       kInvalid + "source fingerprint is empty, too long, or contains control characters"},
      {"tab in artifact", [](AcquisitionMap& m) { m.destination.artifact_id = "a\tb"; },
       kInvalid + "destination artifact ID is empty, too long, or contains control characters"},
      {"U+0085 in media id", [](AcquisitionMap& m) { m.source.media_id = "a\xc2\x85"; },
       kInvalid + "source media ID is empty, too long, or contains control characters"},
      {"DEL in fingerprint", [](AcquisitionMap& m) { m.source.fingerprint = "a\x7f"; },
       kInvalid + "source fingerprint is empty, too long, or contains control characters"},
      {"zero capacity",
       [](AcquisitionMap& m) { m.source.capacity_bytes = 0; },
       kInvalid + "source capacity must be greater than zero"},
      {"sector 0", [](AcquisitionMap& m) { m.source.logical_sector_size = 0; },
       kInvalid + "source logical sector size is invalid"},
      {"sector 3", [](AcquisitionMap& m) { m.source.logical_sector_size = 3; },
       kInvalid + "source logical sector size is invalid"},
      {"sector 128 MiB", [](AcquisitionMap& m) { m.source.logical_sector_size = 134217728; },
       kInvalid + "source logical sector size is invalid"},
      {"sector 1", [](AcquisitionMap& m) { m.source.logical_sector_size = 1; }, "ok"},
      {"workspace volume UUID", [](AcquisitionMap& m) { m.destination.volume_uuid = "0e3f5a2c-1111-4222-8333-444455556666"; },
       "ok"},
      {"workspace volume UUID in upper case",
       [](AcquisitionMap& m) { m.destination.volume_uuid = "0E3F5A2C-1111-4222-8333-444455556666"; },
       kInvalid + "destination volume UUID is not a canonical lower-case UUID"},
      {"workspace volume UUID without its dashes",
       [](AcquisitionMap& m) { m.destination.volume_uuid = "0e3f5a2c111142228333444455556666"; },
       kInvalid + "destination volume UUID is not a canonical lower-case UUID"},
      {"zero destination size", [](AcquisitionMap& m) { m.destination.expected_size_bytes = 0; },
       kInvalid + "destination expected size must be greater than zero"},
      {"destination size differs", [](AcquisitionMap& m) { m.destination.expected_size_bytes = 1; },
       kInvalid + "destination size does not match source capacity"},
      {"block not a multiple of sector",
       [](AcquisitionMap& m) {
         // A block of 2048 is a power of two within the permitted range, so only its alignment to
         // the 4096-byte sector fails. The retry size is lowered with it, so that it does not
         // exceed the block.
         m.source.logical_sector_size = 4096;
         m.block_size = 2048;
         m.minimum_retry_size = 2048;
       },
       kInvalid + "acquisition block size must be a sector-aligned power of two between 512 bytes and 64 MiB"},
      {"block 128 MiB", [](AcquisitionMap& m) { m.block_size = 134217728; },
       kInvalid + "acquisition block size must be a sector-aligned power of two between 512 bytes and 64 MiB"},
      {"block 256", [](AcquisitionMap& m) { m.block_size = 256; m.minimum_retry_size = 256; },
       kInvalid + "acquisition block size must be a sector-aligned power of two between 512 bytes and 64 MiB"},
      {"retry size half a sector", [](AcquisitionMap& m) { m.minimum_retry_size = 256; },
       kInvalid + "minimum retry size must be a sector-aligned power of two no larger than the acquisition block size"},
      {"retry size above block", [](AcquisitionMap& m) { m.minimum_retry_size = m.block_size * 2; },
       kInvalid + "minimum retry size must be a sector-aligned power of two no larger than the acquisition block size"},
      {"retry size equal to block", [](AcquisitionMap& m) { m.minimum_retry_size = m.block_size; }, "ok"},
      {"retry size equal to sector", [](AcquisitionMap& m) { m.minimum_retry_size = 512; }, "ok"},
      {"16 passes", [](AcquisitionMap& m) { m.configured_retry_passes = 16; }, "ok"},
      {"17 passes", [](AcquisitionMap& m) { m.configured_retry_passes = 17; },
       kInvalid + "retry pass count exceeds the safety limit"},
      {"3 of 3 passes done", [](AcquisitionMap& m) { m.completed_retry_passes = 3; }, "ok"},
      {"4 of 3 passes done", [](AcquisitionMap& m) { m.completed_retry_passes = 4; },
       kInvalid + "completed retry passes exceed the configured retry limit"},
      {"no extents", [](AcquisitionMap& m) { m.extents.clear(); },
       kInvalid + "acquisition map has an invalid number of extents"},
      {"gap", [](AcquisitionMap& m) { m.extents[1].offset += 1; },
       kInvalid + "acquisition extents must be non-empty and contiguous"},
      {"zero-length last extent summing to capacity",
       [](AcquisitionMap& m) { m.extents.push_back({m.source.capacity_bytes, 0, R()}); },
       kInvalid + "acquisition extents must be non-empty and contiguous"},
      {"unreadable with 0 attempts", [](AcquisitionMap& m) { m.extents[1].state = U(0); },
       kInvalid + "an unreadable extent must record at least one attempt"},
      {"neighbours both recovered", [](AcquisitionMap& m) { m.extents[1].state = R(); },
       kInvalid + "adjacent acquisition extents with the same state must be coalesced"},
      {"short of capacity", [](AcquisitionMap& m) { m.extents.pop_back(); },
       kInvalid + "acquisition extents do not cover the complete source"},
      {"past u64",
       [](AcquisitionMap& m) {
         // Both sizes are raised together, otherwise the rule that they must match would answer
         // first. The last extent then starts at 8192 with length 2^64-1, and its end would wrap
         // round to 8191 in 64-bit arithmetic.
         m.source.capacity_bytes = m.destination.expected_size_bytes = ~0ull;
         m.extents.back().length = ~0ull;
       },
       kInvalid + "acquisition extent overflows u64"},
  };
  for (const RuleCase& c : cases) {
    // A fresh map for each row keeps one edit from leaking into the next.
    AcquisitionMap m = three_extent_map();
    // Fixed before the edit, because the rows on completed passes count against a limit of 3. An
    // edit may still override it, as the rows with 16 and 17 passes do.
    m.configured_retry_passes = 3;
    c.edit(m);
    EXPECT_EQ(invalid_text(m.validate()), c.expected) << c.name;
  }
}

// The attempt count is part of the state that the coalescing rule compares. Unreadable extents
// with 1 and 2 attempts may therefore stand side by side, but once both record 1 attempt they must
// be a single extent.
TEST(AcquisitionMapValidation, UnreadableNeighboursWithDifferentAttemptsAreDistinct) {
  AcquisitionMap m = new_map(8192);
  m.extents = {{0, 4096, U(1)}, {4096, 4096, U(2)}};
  EXPECT_TRUE(m.validate().ok());
  m.extents[1].state = U(1);
  EXPECT_EQ(invalid_text(m.validate()),
            "acquisition map is invalid: adjacent acquisition extents with the same state must be coalesced");
}

// The refused version is available as a number next to the error kind, so a caller need not parse
// it out of the text.
TEST(AcquisitionMapValidation, VersionErrorCarriesTheValue) {
  AcquisitionMap m = three_extent_map();
  m.format_version = 2;
  auto r = m.validate();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, AcquisitionMapErrorKind::UnsupportedVersion);
  EXPECT_EQ(r.error().version, 2u);
}

// Covers the smallest source, one byte with one-byte sectors, and then refusals that create() must
// make before handing out a map. The 512-byte block is larger than the whole source here, which is
// allowed.
TEST(AcquisitionMapCreate, OneByteSourceAndRefusals) {
  AcquisitionOptions opts = options_of(512, 1, 1, 0);
  auto m = AcquisitionMap::create(source_of(1, 1), destination_of(1), opts);
  ASSERT_TRUE(m.ok()) << m.error().text();
  // A new map begins as one pending extent over the whole source, cut to the capacity and not
  // rounded up to the block size.
  EXPECT_EQ(m->extents, (std::vector<AcquisitionExtent>{{0, 1, P()}}));
  EXPECT_EQ(m->generation, 0u);

  // Only the options and the destination vary; the source stays at 4096 bytes, which is why a
  // destination of 8192 is a mismatch.
  struct Case {
    AcquisitionOptions options;
    AcquisitionDestinationIdentity destination;
    const char* message;
  };
  const Case cases[] = {
      {options_of(512, 512, 0, 3), destination_of(4096), "checkpoint interval must be greater than zero"},
      {options_of(512, 512, 1, 17), destination_of(4096), "retry pass count exceeds the safety limit"},
      {options_of(512, 512, 1, 3), {"", 4096}, "destination artifact ID is empty, too long, or contains control characters"},
      {options_of(512, 512, 1, 3), destination_of(8192), "destination size does not match source capacity"},
  };
  for (const Case& c : cases) {
    auto r = AcquisitionMap::create(source_of(4096), c.destination, c.options);
    // An assertion rather than an expectation, so that error() is not reached on a result that
    // succeeded.
    ASSERT_FALSE(r.ok());
    // Compares the bare message, without the "acquisition map is invalid: " prefix that text()
    // shows in the rule table.
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Ownership of the descriptor passes to create() with the call, so a refusal must close it too;
// otherwise each refused source would leak a handle. One end of a pipe serves as a real descriptor
// without needing a device.
TEST(AcquisitionSourceBinding, RefusedIdentityClosesTheHandle) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  auto r = AcquisitionSource::create(platform::Fd(fds[0]), AcquisitionSourceIdentity{"m", 0, 512, "f"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "source capacity must be greater than zero");
  // fcntl returns -1 for a number that is no longer open. The check relies on nothing opening
  // another descriptor since the call, as the system could hand out the same number again.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed
}

// Encodes and decodes a map and compares the whole value, then checks pieces of the text, since a
// round trip alone would not notice a changed key order or layout.
TEST(AcquisitionMapJson, RoundTripIsCompactAndExact) {
  AcquisitionMap m = three_extent_map();
  m.generation = 7;
  // Holds a quote, a backslash, a control byte and a two-byte character, to exercise escaping.
  // Validation refuses control characters in this field, but encode() and decode() must still
  // carry them unchanged.
  m.source.media_id = "quote\" back\\ ctl\x01 \xc3\xa9";
  std::string text = m.encode();
  // The media ID contains spaces of its own, so the search for whitespace starts after its last
  // character, which takes two bytes. This also requires that character to be written unescaped:
  // if it were not found, npos + 2 would wrap to 1 and the search would hit the spaces in the ID.
  EXPECT_EQ(text.find_first_of(" \n\t\r", text.find("\xc3\xa9") + 2), std::string::npos);
  // The expected prefix is 34 characters long, so a generation with more digits would need a
  // different count.
  EXPECT_EQ(text.substr(0, 34), "{\"formatVersion\":1,\"generation\":7,");
  EXPECT_NE(text.find("{\"offset\":4096,\"length\":4096,\"state\":{\"unreadable\":{\"attempts\":1}}}"),
            std::string::npos);
  // The closing brackets end the extent, the list and the map in turn, so the extents must be the
  // last key.
  EXPECT_NE(text.find("\"state\":\"pending\"}]}"), std::string::npos);
  auto back = AcquisitionMap::decode(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, m);

  AcquisitionMap fresh = new_map(1 << 20);
  auto fresh_back = AcquisitionMap::decode(fresh.encode());
  ASSERT_TRUE(fresh_back.ok());
  EXPECT_EQ(*fresh_back, fresh);
  EXPECT_EQ(fresh.encode().find("volumeUuid"), std::string::npos) << "written only when known";

  // The workspace volume the image was on, after the destination's size.
  m.destination.volume_uuid = "0e3f5a2c-1111-4222-8333-444455556666";
  text = m.encode();
  // The size is 3 * 4096 = 12288, and the brace after the UUID shows that it is the last key of
  // the destination.
  EXPECT_NE(text.find(",\"expectedSizeBytes\":12288,\"volumeUuid\":\"0e3f5a2c-1111-4222-8333-444455556666\"}"),
            std::string::npos)
      << text;
  back = AcquisitionMap::decode(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, m);
}

TEST(AcquisitionMapJson, StrictReading) {
  const std::string src = R"({"mediaId":"m","capacityBytes":8192,"logicalSectorSize":512,"fingerprint":"f"})";
  const std::string dst = R"({"artifactId":"a","expectedSizeBytes":8192})";
  // Builds the text by hand around one 8192-byte extent. The state is inserted as raw JSON, so it
  // may be malformed on purpose, and extra lands after the extents, inside the outermost object.
  auto map_with = [&](const std::string& state, const std::string& extra = "") {
    return R"({"formatVersion":1,"generation":0,"source":)" + src + R"(,"destination":)" + dst +
           R"(,"blockSize":4096,"minimumRetrySize":512,"configuredRetryPasses":3,"completedRetryPasses":0,"extents":[{"offset":0,"length":8192,"state":)" +
           state + "}]" + extra + "}";
  };
  struct Case {
    std::string text;
    bool accepted;
    // An empty fragment matches any message, so such a row checks only that the text is refused
    // and that a position is given.
    const char* fragment;  // expected in the error message
  };
  // Unknown keys are refused at the top level but skipped inside the unreadable state. Zero
  // attempts decode successfully although validation refuses them, while 65536 is one past the
  // largest 16-bit value. Rows using replace() call map_with twice with the same state, once for
  // the text and once to find the position; 24 and 14 are the lengths of the fragments replaced.
  const Case cases[] = {
      {map_with("\"pending\""), true, ""},
      {" \n" + map_with("\"recovered\"") + " \r\n\t", true, ""},
      {map_with(R"({"unreadable":{"attempts":2,"note":[1,{"x":null}]}})"), true, ""},
      {map_with(R"({"unreadable":{"attempts":0}})"), true, ""},
      {map_with(R"({"unreadable":{"attempts":65536}})"), false, "65536"},
      {map_with(R"("unreadable")"), false, "unreadable"},
      {map_with(R"("lost")"), false, "unknown variant `lost`"},
      {map_with(R"({"unreadable":{"attempts":1},"pending":null})"), false, ""},
      {map_with(R"({"unreadable":{}})"), false, "missing field `attempts`"},
      {map_with("\"pending\"", R"(,"extra":1)"), false, "unknown field `extra`"},
      {map_with("\"pending\"").replace(map_with("\"pending\"").find("\"expectedSizeBytes\":8192"), 24,
                                      R"("expectedSizeBytes":8192,"volumeUuid":null)"),
       true, ""},
      {map_with("\"pending\"").replace(map_with("\"pending\"").find("\"expectedSizeBytes\":8192"), 24,
                                      R"("expectedSizeBytes":8192,"volumeUuid":7)"),
       false, ""},
      {map_with("\"pending\"", R"(,"generation":1)"), false, "duplicate field `generation`"},
      {map_with("\"pending\"") + "x", false, "trailing characters"},
      {R"({"formatVersion":1,"generation":0,"source":)" + src + R"(,"destination":)" + dst +
           R"(,"blockSize":4096,"minimumRetrySize":512,"configuredRetryPasses":3,"completedRetryPasses":0})",
       false, "missing field `extents`"},
      {map_with("\"pending\"").replace(map_with("\"pending\"").find("\"generation\":0"), 14, "\"generation\":1.5"),
       false, "expected u64"},
      {map_with("\"pending\"").replace(map_with("\"pending\"").find("\"generation\":0"), 14, "\"generation\":-1"),
       false, ""},
  };
  for (const Case& c : cases) {
    auto r = AcquisitionMap::decode(c.text);
    EXPECT_EQ(r.ok(), c.accepted) << c.text;
    if (!r.ok()) {
      EXPECT_NE(r.error().text().find(c.fragment), std::string::npos) << r.error().text();
      // Each refusal must say where in the text reading stopped, including those for missing or
      // duplicate fields.
      EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << r.error().text();
    }
  }
  // Keys in reverse order read the same map.
  std::string reversed = R"({"extents":[{"state":"pending","length":8192,"offset":0}],"completedRetryPasses":0,"configuredRetryPasses":3,"minimumRetrySize":512,"blockSize":4096,"destination":{"expectedSizeBytes":8192,"artifactId":"a"},"source":{"fingerprint":"f","logicalSectorSize":512,"capacityBytes":8192,"mediaId":"m"},"generation":0,"formatVersion":1})";
  // The order is reversed in the nested objects as well as at the top level, so reading must go by
  // key name and not by position.
  auto a = AcquisitionMap::decode(reversed);
  auto b = AcquisitionMap::decode(map_with("\"pending\""));
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  // Decoding checks only the form of the text, so the map rules need this separate call. The
  // single pending extent of 8192 bytes matches both the capacity and the destination size.
  EXPECT_TRUE(a->validate().ok());
}

}  // namespace
}  // namespace holven::acquisition
