/*
 * Checks how a file on disk is turned into a recovery item: its format, kind, confidence, origin
 * and evidence texts. Each test of the Classification fixture starts with a directory holding the
 * files of fixture_tree(), all stamped with one modification time, and passes some of them to
 * classify_candidate_file. The main test compares whole items with the rows of expected_items(),
 * which item_of() completes with path, size and time. The other tests cover the read limit, a
 * growing file, skipped files, names that are not UTF-8 and I/O errors. PrintTo stands in
 * RecoveryItem's namespace because gtest finds it by argument-dependent lookup.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>

#include "platform/fault_env.h"
#include "platform/forwarding_env.h"
#include "src/scan/candidate_classification.h"
#include "tests/classify/fixture_files.h"
#include "tests/support/temp_dir.h"

namespace holven {
// Readable failures: the item as JSON-like text.
inline void PrintTo(const RecoveryItem& item, std::ostream* os) {
  *os << "{id=" << item.id << " displayName=" << item.display_name << " extension=" << item.extension.value_or("-")
      << " formatId=" << item.format_id.value_or("-") << " formatName=" << item.format_name << " kind=" << item.kind
      << " size=" << item.size << " modified=" << (item.modified_unix_ms ? std::to_string(*item.modified_unix_ms) : "-")
      << " confidence=" << word(item.confidence) << " origin=" << word(item.origin)
      << " preview=" << word(item.preview_kind) << " recoverable=" << item.recoverable << " evidence=[";
  // Each text is quoted so that a failure shows where one ends and the next begins; evidence is
  // compared as an ordered list.
  for (const auto& text : item.evidence) *os << "\"" << text << "\" ";
  *os << "]}";
}
}  // namespace holven

namespace holven::scan {
namespace {

using platform::Env;
using testing::TempDir;
namespace fx = testing::fixtures;

// Every fixture file gets this modification time, so that item ids are fixed.
constexpr std::uint64_t kModifiedMs = 1'700'000'000'123;

// These texts are compared exactly, so a change of wording in the classifier has to be made here
// too. Office names get this text, while archive.zip gets the general "Matched ZIP container byte
// signature".
constexpr const char* kZipSignature = "Matched the ZIP container signature used by modern Office files";
constexpr const char* kZipCloses = "ZIP central-directory structure closes at the end of the file";
// Expected for the GIF, plain ZIP and TIFF rows, where only the signature is confirmed; those rows
// stay at Medium.
constexpr const char* kNoProbe = "bounded structural probe not implemented";
// Comes last in the evidence of the rows that have it, after the signature and structure texts.
constexpr const char* kMismatch = "The filename extension does not agree with the detected file signature";
// Expected in the checkpoint rows whose bytes match no signature. The AutoRecovery workbook is a
// checkpoint as well, but its evidence consists of the ZIP texts alone.
constexpr const char* kArtifact = "Located in or named like an application recovery artifact";
constexpr const char* kTypeMatched =
    "Office package type matched; member decompression and CRC validation remain pending";
// Goes with a lower confidence: the same bytes are Medium as report.docx and Low as slides.pptx.
constexpr const char* kTypeDisagrees = "Office package contents do not agree with the filename extension";

// The part under word/ is what sets this package apart from package.docx, which has the other two
// entries and gets no text about its type.
std::string word_doc() {
  return fx::zip({{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"},
                  {"word/document.xml", "<w:document/>"}});
}
// A PNG whose last CRC (of IEND) is wrong.
std::string bad_crc_png() {
  std::string png = fx::png();
  // The file ends with the four CRC bytes of IEND, high byte first, so flipping the lowest bit of
  // the last byte alters that CRC and nothing else. The chunk boundaries stay where they were,
  // which leaves the CRC check as the only thing that can fail.
  png.back() = static_cast<char>(png.back() ^ 0x01);
  return png;
}
// This package has no _rels/.rels entry, yet its row still expects the package type to match the
// xlsb extension.
std::string workbook() { return fx::zip({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.bin", "\x01\x02"}}); }

// The fixture tree: relative path and content.
const std::vector<std::pair<std::string, std::string>>& fixture_tree() {
  // Built on the first call and shared by all tests; size_of() reads the expected sizes from the
  // same bytes. Paths are relative to the test directory. broken.xlsx keeps 60 bytes: the first
  // ZIP entry takes 30 + 19 + 8 = 57, so the cut falls three bytes into the second local header
  // and no central directory is left.
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"photo.jpg", fx::jpeg()},
      {"trailing.jpg", fx::jpeg(16, "junk")},
      {"big.jpeg", fx::jpeg(300'000)},
      {"webp/picture.webp", fx::webp()},
      {"a.gif", fx::gif()},
      {"archive.zip", fx::zip({{"a.txt", "hello"}})},
      {"x.gif", fx::png()},
      {"pdf/report.docx", fx::pdf()},
      {"report.docx", word_doc()},
      {"slides.pptx", word_doc()},
      {"broken.xlsx", word_doc().substr(0, 60)},
      {"notes.ts", "export const answer: number = 42;\n"},
      {"clip.ts", ""},
      {"video/clip.ts", fx::mpeg_ts(6)},
      {"AutoRecovery save of Budget.xlsb", workbook()},
      {"~WRL0001.tmp", "\x01\x02\x03 not a known signature"},
      {"unsaved notes", "\x01\x02\x03"},
      {"Office/UnsavedFiles/draft.txt", "Dear all,\n"},
      {"a.mp4", fx::iso_bmff("isom")},
      {"a.m4a", fx::iso_bmff("isom")},
      {"raw.dng", fx::tiff()},
      {"readme.txt", "plain words\n"},
      {"corrupt.png", "not a png at all"},
      {"a\\b.jpg", fx::jpeg()},
      {"a/b.jpg", fx::jpeg()},
      {"cut.jpg", fx::jpeg().substr(0, fx::jpeg().size() - 2)},
      {"badcrc.png", bad_crc_png()},
      {"package.docx", fx::zip({{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"}})},
      {"plain.docx", fx::zip({{"a.txt", "hello"}})},
      {"unsaved draft.", "\x01\x02\x03"},
      // Never candidates: no known extension, no artefact rule.
      {"data.xyz", fx::jpeg()},
      {"noextension", fx::png()},
      // A name that is not UTF-8 still ends in ".jpg".
      {"\xff\xfe.jpg", fx::jpeg()},
  };
  return files;
}

// One expected item, reduced to what differs from row to row. item_of() adds the parts that follow
// from the path or are the same for all rows.
struct Expected {
  // Has to name an entry of fixture_tree(), since it is used both to find the file on disk and to
  // look up its size.
  std::string path;
  // Taken from the name, not from the content: x.gif holds a PNG and keeps "gif". No value means a
  // name without a full stop, as in "unsaved notes".
  std::optional<std::string> extension;
  // Follows the signature where one matches, otherwise the extension, as for corrupt.png. There is
  // no value where neither settles a format, as for the empty clip.ts.
  std::optional<std::string> format_id;
  // Without a format this is the extension in capitals, such as "TMP", or "Unknown file" when
  // there is no extension at all.
  std::string format_name;
  std::string kind;
  // The JPEG rows show the scale: photo.jpg closes with EOI and is High, trailing.jpg has four
  // bytes after EOI and is Medium, cut.jpg lacks its last two bytes and is Low.
  Confidence confidence;
  ResultOrigin origin;
  // Unsupported is expected for the ZIP archive, the iso-bmff container and the rows without a
  // format.
  PreviewKind preview;
  // Compared in order and in full, so a text added, dropped or moved by the classifier fails the
  // row.
  std::vector<std::string> evidence;
  // Depends on the relative path, size and modification time, so changing a fixture's bytes in a
  // way that alters its length calls for a new id here.
  std::string id;  // from tests/classify/item_id_reference.py
};

using enum Confidence;
constexpr auto kExisting = ResultOrigin::ExistingFile;
// Decided by the file's name or folder, independently of its format: draft.txt is a checkpoint
// because of the UnsavedFiles folder, "~WRL0001.tmp" because of its own name.
constexpr auto kCheckpoint = ResultOrigin::OfficeCheckpoint;

const std::vector<Expected>& expected_items() {
  // Several rows share their bytes so that only the name can explain a difference. a.mp4 and a.m4a
  // are identical, but the first becomes iso-video while the second becomes the plain container
  // with a mismatch text. pdf/report.docx shows that an Office extension over foreign content
  // keeps the detected format at Low confidence.
  static const std::vector<Expected> rows = {
      {"photo.jpg", "jpg", "jpeg", "JPEG image", "still-image", High, kExisting, PreviewKind::Image,
       {"Matched JPEG image byte signature", "JPEG frame and scan structures close with EOI"}, "file-4ed2ed8573803a33"},
      {"trailing.jpg", "jpg", "jpeg", "JPEG image", "still-image", Medium, kExisting, PreviewKind::Image,
       {"Matched JPEG image byte signature", "JPEG frame and scan structures close with EOI"}, "file-6d566ca3de9b76a7"},
      {"big.jpeg", "jpeg", "jpeg", "JPEG image", "still-image", Medium, kExisting, PreviewKind::Image,
       {"Matched JPEG image byte signature", "JPEG ended before EOI; only the bounded file prefix was inspected"},
       "file-031f124d9ae3e559"},
      {"webp/picture.webp", "webp", "webp", "WebP image", "still-image", Medium, kExisting, PreviewKind::Image,
       {"Matched WebP image byte signature", "RIFF size fields provide a closed boundary"}, "file-e890ca687993cc38"},
      {"a.gif", "gif", "gif", "GIF image", "still-image", Medium, kExisting, PreviewKind::Image,
       {"Matched GIF image byte signature", kNoProbe}, "file-4a9b1b87d6455945"},
      {"archive.zip", "zip", "zip", "ZIP container", "archive", Medium, kExisting, PreviewKind::Unsupported,
       {"Matched ZIP container byte signature", kNoProbe}, "file-98a8690b071b0dce"},
      {"x.gif", "gif", "png", "PNG image", "still-image", Medium, kExisting, PreviewKind::Image,
       {"Matched PNG image byte signature", "PNG chunks and CRCs close with IEND", kMismatch}, "file-20b541672d18c971"},
      {"pdf/report.docx", "docx", "pdf", "PDF document", "document", Low, kExisting, PreviewKind::Document,
       {"Office extension is present, but the required ZIP signature is missing"}, "file-7e047581aff8d61e"},
      {"report.docx", "docx", "openxml", "Modern Office document", "document", Medium, kExisting,
       PreviewKind::Document,
       {kZipSignature, kZipCloses, kTypeMatched},
       "file-b2d8120d01ee6284"},
      {"slides.pptx", "pptx", "openxml", "Modern Office document", "document", Low, kExisting, PreviewKind::Document,
       {kZipSignature, kZipCloses, kTypeDisagrees}, "file-5dff8b83ca3b18c9"},
      {"broken.xlsx", "xlsx", "openxml", "Modern Office document", "document", Low, kExisting, PreviewKind::Document,
       {kZipSignature, "ZIP central directory is missing, truncated, or inconsistent"}, "file-1cadd018a0e049d2"},
      {"notes.ts", "ts", "plain-text-document", "Plain-text and source document", "document", Medium, kExisting,
       PreviewKind::Text,
       {"The ambiguous .ts extension contains bounded plain-text content; classified as a source document rather "
        "than MPEG transport-stream video"},
       "file-2c1a31a1b18e4542"},
      {"clip.ts", "ts", std::nullopt, "TS", "other", Low, kExisting, PreviewKind::Unsupported,
       {"The ambiguous .ts extension was not treated as video because repeated MPEG transport-stream packet "
        "synchronization was not found"},
       "file-94a407f83957c0e6"},
      {"video/clip.ts", "ts", "mpeg-ts", "MPEG transport stream/AVCHD", "video", Medium, kExisting, PreviewKind::Video,
       {"Matched the repeated packet structure used by MPEG transport stream/AVCHD",
        "validated repeated MPEG transport-stream packet headers in the bounded prefix"},
       "file-24c9b1398ab0f61d"},
      {"AutoRecovery save of Budget.xlsb", "xlsb", "openxml", "Modern Office document", "document", Medium,
       kCheckpoint, PreviewKind::Document,
       {kZipSignature, kZipCloses, kTypeMatched},
       "file-0d63cd239b5ec4b7"},
      {"~WRL0001.tmp", "tmp", std::nullopt, "TMP", "other", Medium, kCheckpoint, PreviewKind::Unsupported,
       {kArtifact}, "file-5f8ee786714a91f5"},
      {"unsaved notes", std::nullopt, std::nullopt, "Unknown file", "other", Medium, kCheckpoint,
       PreviewKind::Unsupported, {kArtifact}, "file-b9ec2734db4aa032"},
      {"Office/UnsavedFiles/draft.txt", "txt", "plain-text-document", "Plain-text and source document", "document",
       Medium, kCheckpoint, PreviewKind::Text, {kArtifact, "Extension matches a supported document family"},
       "file-daf944f461ef597b"},
      {"a.mp4", "mp4", "iso-video", "ISO Base Media/QuickTime video", "video", Medium, kExisting, PreviewKind::Video,
       {"Matched ISO Base Media/QuickTime container byte signature",
        "top-level ISO boxes are bounded; media/item graphs still require validation"},
       "file-be5c57b556976b3e"},
      {"a.m4a", "m4a", "iso-bmff", "ISO Base Media/QuickTime container", "other", Medium, kExisting,
       PreviewKind::Unsupported,
       {"Matched ISO Base Media/QuickTime container byte signature",
        "top-level ISO boxes are bounded; media/item graphs still require validation", kMismatch},
       "file-0c8c9672bc973793"},
      {"raw.dng", "dng", "tiff", "TIFF/BigTIFF image", "still-image", Medium, kExisting, PreviewKind::Image,
       {"Matched TIFF/BigTIFF image byte signature", kNoProbe, kMismatch}, "file-cc8666bba6213e18"},
      {"readme.txt", "txt", "plain-text-document", "Plain-text and source document", "document", Medium, kExisting,
       PreviewKind::Text, {"Extension matches a supported format; structural integrity was not validated"},
       "file-0716d83f7c98412d"},
      {"corrupt.png", "png", "png", "PNG image", "still-image", Low, kExisting, PreviewKind::Image,
       {"Extension matches a supported format, but its required signature is missing"}, "file-bbfe36dcc9723659"},
      {"a\\b.jpg", "jpg", "jpeg", "JPEG image", "still-image", High, kExisting, PreviewKind::Image,
       {"Matched JPEG image byte signature", "JPEG frame and scan structures close with EOI"}, "file-afa999a6c32d4a3a"},
      {"a/b.jpg", "jpg", "jpeg", "JPEG image", "still-image", High, kExisting, PreviewKind::Image,
       {"Matched JPEG image byte signature", "JPEG frame and scan structures close with EOI"}, "file-e9b642a1f02740ed"},
      // The whole file was read and still ends inside a structure.
      {"cut.jpg", "jpg", "jpeg", "JPEG image", "still-image", Low, kExisting, PreviewKind::Image,
       {"Matched JPEG image byte signature", "JPEG ended before EOI"}, "file-ef5e02b226ff27af"},
      {"badcrc.png", "png", "png", "PNG image", "still-image", Low, kExisting, PreviewKind::Image,
       {"Matched PNG image byte signature", "PNG boundary found but structural or CRC checks failed"},
       "file-86b203e8500adf15"},
      // An Office package of undetermined type adds no text of its own.
      {"package.docx", "docx", "openxml", "Modern Office document", "document", Medium, kExisting,
       PreviewKind::Document, {kZipSignature, kZipCloses}, "file-dedc8b7d6c6084dd"},
      {"plain.docx", "docx", "openxml", "Modern Office document", "document", Low, kExisting, PreviewKind::Document,
       {kZipSignature, kZipCloses, "ZIP contents do not establish a valid Office Open XML package"}, "file-5951e6507b42c2bf"},
      // A name ending in a full stop has an empty, present extension.
      {"unsaved draft.", "", std::nullopt, "", "other", Medium, kCheckpoint, PreviewKind::Unsupported, {kArtifact},
       "file-34a25f9b786a0806"},
  };
  return rows;
}

// Has to run after the file is written, because writing would set a new modification time. The
// ASSERT inside leaves only this helper; gtest then skips the test body, since a fatal failure
// happened during SetUp.
void set_fixed_mtime(const std::string& path) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(kModifiedMs / 1000);
  // Adds a part below one millisecond: 123 ms becomes 123,456,789 ns. The expected time is still
  // 1'700'000'000'123, so the classifier has to cut the rest off and not round or fail on it.
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(kModifiedMs % 1000) * 1'000'000 + 456'789;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// gtest creates a new fixture object for each test, so files that one test adds or lets grow do
// not reach the next one.
class Classification : public ::testing::Test {
 protected:
  // Writes the whole tree for each test, including the files that only some tests use.
  void SetUp() override {
    for (const auto& [path, bytes] : fixture_tree()) set_fixed_mtime(dir.write(path, bytes));
  }

  // Runs the classifier on the real file system with the test directory as scan root, so ids are
  // derived from the path below it. An error means the file could not be read; success without a
  // value means it was skipped.
  Result<std::optional<ClassifiedFile>, platform::IoError> classify(const std::string& relative) {
    return classify_candidate_file(Env::real(), dir.file(relative), dir.path());
  }

  TempDir dir;
};

// Builds the complete item that the classifier should return for a row. The root is the one handed
// to the classifier, because source_path is absolute while the id depends on the relative path.
RecoveryItem item_of(const Expected& row, const std::string& root, std::uint64_t size) {
  RecoveryItem item;
  item.id = row.id;
  item.source_path = root + "/" + row.path;
  // Only a forward slash separates components: "a/b.jpg" gives "b.jpg", while "a\b.jpg" stays
  // whole. Without a slash rfind returns npos, and npos + 1 wraps to 0, which takes the full name.
  item.display_name = row.path.substr(row.path.rfind('/') + 1);
  item.extension = row.extension;
  item.format_id = row.format_id;
  item.format_name = row.format_name;
  item.kind = row.kind;
  item.size = size;
  item.modified_unix_ms = kModifiedMs;
  item.confidence = row.confidence;
  item.origin = row.origin;
  item.preview_kind = row.preview;
  // Expected even for Low confidence and unknown formats; doubt about the content shows in
  // confidence and evidence instead.
  item.recoverable = true;
  item.evidence = row.evidence;
  return item;
}

// Returns the length of a fixture as written. A path outside the tree gives 0, the same as the
// empty clip.ts, so callers pass paths from the tree.
std::uint64_t size_of(const std::string& relative) {
  for (const auto& [path, bytes] : fixture_tree()) {
    if (path == relative) return bytes.size();
  }
  return 0;
}

TEST_F(Classification, EveryFixtureFileBecomesItsExpectedItem) {
  for (const auto& row : expected_items()) {
    auto classified = classify(row.path);
    // A failed ASSERT ends the loop at this row, because the lines below dereference the result. A
    // mismatch in the EXPECT lets the remaining rows run.
    ASSERT_TRUE(classified.ok()) << row.path << ": " << classified.error().message;
    ASSERT_TRUE(classified->has_value()) << row.path << " was skipped";
    EXPECT_EQ((*classified)->recovery_item, item_of(row, dir.path(), size_of(row.path))) << row.path;
  }
}

// big.jpeg is 300,027 bytes long, which has to stay above kClassificationPrefixLimit for this test
// to mean anything. photo.jpg has 43 bytes and is read whole.
TEST_F(Classification, OnlyTheBoundedPrefixIsInspected) {
  auto big = classify("big.jpeg");
  auto small = classify("photo.jpg");
  ASSERT_TRUE(big.ok() && big->has_value() && small.ok() && small->has_value());
  EXPECT_EQ((*big)->inspected_bytes, kClassificationPrefixLimit);
  EXPECT_EQ((*small)->inspected_bytes, size_of("photo.jpg"));
}

// Appends to every file whose open descriptor is inspected, as a program
// still writing it would.
class GrowingFileEnv : public platform::ForwardingEnv {
 public:
  GrowingFileEnv(Env& base, std::string path) : ForwardingEnv(base), path_(std::move(path)) {}
  Result<platform::FileInfo, platform::IoError> stat(const platform::Fd& fd) override {
    // The order matters: the base is asked first, so the caller gets the size from before the
    // growth.
    auto info = base_.stat(fd);
    // The stream is a temporary that closes at the end of the statement, so the 1000 zero bytes
    // are in the file before the caller starts reading.
    std::ofstream(path_, std::ios::app | std::ios::binary) << std::string(1000, '\0');
    return info;
  }

 private:
  // The file to append to, whichever descriptor is passed to stat().
  std::string path_;
};

// photo.jpg has 43 bytes when it is opened and at least 1043 once its descriptor has been
// inspected. Both the inspected length and the reported size have to stay at 43, so that an item
// describes one state of the file.
TEST_F(Classification, FileGrowingAfterItIsOpenedIsReadOnlyUpToItsSizeAtOpen) {
  GrowingFileEnv env(Env::real(), dir.file("photo.jpg"));
  auto classified = classify_candidate_file(env, dir.file("photo.jpg"), dir.path());
  ASSERT_TRUE(classified.ok() && classified->has_value());
  EXPECT_EQ((*classified)->inspected_bytes, size_of("photo.jpg"));
  EXPECT_EQ((*classified)->recovery_item.size, size_of("photo.jpg"));
}

TEST_F(Classification, NonCandidatesAreSkippedWithoutHanging) {
  // The link has a known extension and points to a valid JPEG, so following it would yield an
  // item.
  ASSERT_EQ(::symlink(dir.file("photo.jpg").c_str(), dir.file("link.jpg").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The two
  // pipes have names that would qualify, one by extension and one by the recovery artifact rule,
  // so a blocking open would hang the test.
  ASSERT_EQ(::mkfifo(dir.file("pipe.ts").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.file("AutoRecovery save of pipe").c_str(), 0600), 0);
  dir.mkdir("folder.jpg");
  for (const std::string name :
       {"data.xyz", "noextension", "link.jpg", "pipe.ts", "AutoRecovery save of pipe", "folder.jpg"}) {
    auto classified = classify(name);
    // Being skipped is not an error, so the result has to be ok and empty.
    ASSERT_TRUE(classified.ok()) << name << ": " << classified.error().message;
    EXPECT_FALSE(classified->has_value()) << name;
  }
}

// A name that is not UTF-8 keeps an extension whose own bytes are valid;
// without one, a matching signature alone makes it a candidate.
TEST_F(Classification, NamesThatAreNotUtf8KeepTheirExtensionOrGoByContent) {
  // These files are written after SetUp and keep their real modification time, so this test
  // compares neither id nor time.
  dir.write("\xe9t\xe9", fx::png());
  dir.write("\xe9t\xe9.\xe9", fx::jpeg());
  dir.write("\xe9t\xe9 notes", "no signature");
  struct Row {
    std::string name;
    // Also decides whether an item is expected at all, which the has_value() comparison in the
    // loop relies on.
    std::optional<std::string> format_id;  // none: skipped
    std::optional<std::string> extension;
  };
  const Row rows[] = {
      {"\xff\xfe.jpg", "jpeg", "jpg"},
      {"\xe9t\xe9", "png", std::nullopt},
      {"\xe9t\xe9.\xe9", "jpeg", std::nullopt},
      {"\xe9t\xe9 notes", std::nullopt, std::nullopt},
      {"noextension", std::nullopt, std::nullopt},  // a valid name goes by its extension alone
  };
  for (const Row& row : rows) {
    auto classified = classify(row.name);
    ASSERT_TRUE(classified.ok()) << row.name << ": " << classified.error().message;
    ASSERT_EQ(classified->has_value(), row.format_id.has_value()) << row.name;
    if (!row.format_id) continue;
    const RecoveryItem& item = (*classified)->recovery_item;
    EXPECT_EQ(item.format_id, row.format_id) << row.name;
    EXPECT_EQ(item.extension, row.extension) << row.name;
    // The raw bytes cannot be shown as text, so a fixed name takes their place. source_path below
    // keeps the original bytes, because the file must still be found by them.
    EXPECT_EQ(item.display_name, "Recovered file") << row.name;
    EXPECT_EQ(item.source_path, dir.file(row.name)) << row.name;
  }
}

// data.xyz holds a valid JPEG, so opening it would reveal a known signature. The name alone has to
// rule it out, and FaultEnv serves here only to count the calls.
TEST_F(Classification, FilesOutsideTheGateAreNeverOpened) {
  platform::FaultEnv env(Env::real());
  auto classified = classify_candidate_file(env, dir.file("data.xyz"), dir.path());
  ASSERT_TRUE(classified.ok());
  EXPECT_FALSE(classified->has_value());
  EXPECT_EQ(env.calls(platform::FaultOp::Open), 0);
}

TEST_F(Classification, ReadErrorsAreReturnedUnchanged) {
  struct Case {
    platform::FaultOp op;
    std::string path;
  };
  const Case cases[] = {
      {platform::FaultOp::Open, "photo.jpg"},
      {platform::FaultOp::Read, "photo.jpg"},
      {platform::FaultOp::Read, "report.docx"},  // fails at the container's tail read
  };
  for (const auto& c : cases) {
    // A new environment for each case, so that the calls counted for one case do not shift the
    // failure in the next.
    platform::FaultEnv env(Env::real());
    // The photo fails at its first open or read. For report.docx the earlier reads have to succeed
    // first, so the 3 depends on how many reads the classifier makes before the tail and must
    // follow any change there.
    env.fail_from(c.op, c.path == "report.docx" ? 3 : 1, EIO);
    auto classified = classify_candidate_file(env, dir.file(c.path), dir.path());
    ASSERT_FALSE(classified.ok()) << c.path;
    EXPECT_EQ(classified.error().os_code, EIO) << c.path;
  }
  // The name passes the gate, so the file is looked for and its absence is reported as an error,
  // not as a skipped file.
  auto missing = classify("gone.jpg");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, platform::IoErrorKind::NotFound);
}

// Pins the boundary: -1 gives no time, while 0 is a real time and must not be taken for a missing
// one. The difference matters because derive_item_id gives other ids for no time and for time 0.
TEST(ModifiedTime, NoneBefore1970) {
  platform::FileInfo info;
  info.modified_unix_ms = -1;
  EXPECT_EQ(modified_unix_ms(info), std::nullopt);
  info.modified_unix_ms = 0;
  EXPECT_EQ(modified_unix_ms(info), 0u);
}

}  // namespace
}  // namespace holven::scan
