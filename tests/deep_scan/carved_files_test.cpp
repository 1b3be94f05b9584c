/*
 * Tests the path of a carved file from the engine's report to the recovery catalog. A builder
 * turns each file into a recovery item, a sink collects the items in a batch and writes full
 * batches to the catalog, and regular checks confirm that the destination is still the original
 * directory. The final tests cover recording the output directory on the job before results depend
 * on it. Failures are provoked by poisoning the catalog lock or by swapping the destination
 * folder.
 */
#include "app/jobs/carved_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "tests/deep_scan/deep_scan_support.h"

namespace holven::jobs {
namespace {

using engines::CarvedFile;
using engines::CarvedFileMarker;
using deep_scan_test::CatalogWithJob;
using deep_scan_test::DestinationWithOutput;

// The extension is passed apart from the name, so a test controls its case and whether it is
// present at all. The id and path are built from the name, so files in one test need different
// names to stay distinct.
CarvedFile carved(std::string name, std::optional<std::string> extension,
                  CarvedFileMarker marker = CarvedFileMarker::Complete) {
  CarvedFile file;
  file.id = "photorec:recovered.1/" + name;
  file.path = "/out/recovered.1/" + name;
  file.file_name = name;
  file.extension = std::move(extension);
  file.size = 4096;
  file.modified = 1'700'000'000;
  file.marker = marker;
  return file;
}

TEST(CarvedFileItem, FieldsFollowTheFileAndItsMarker) {
  struct Row {
    const char* name;
    CarvedFile file;
    std::optional<std::string> format_id;
    std::string format_name;
    // An empty format_name in a row means that the name is not compared, not that it should be
    // empty.
    std::string kind;
    PreviewKind preview;
    Confidence confidence;
    std::string evidence;
  };
  const std::string complete = "PhotoRec recovered a complete candidate by file signature";
  CarvedFile far_future = carved("f2.bin", std::nullopt);
  // 2^63 seconds times 1000 does not fit in 64 bits, so the item must carry no time at all rather
  // than a wrapped one.
  far_future.modified = std::uint64_t{1} << 63;
  // Format lookup ignores case, but the choice of a text preview does not: "TXT" and "txt" share a
  // format id, yet only the lower-case one previews as Text. An unregistered extension becomes the
  // format name in upper case. A damaged marker changes the evidence but keeps Medium confidence,
  // while an unknown marker lowers it to Low.
  std::vector<Row> rows = {
      {"upper-case JPG", carved("f1.JPG", "JPG"), "jpeg", "JPEG image", "still-image", PreviewKind::Image,
       Confidence::Medium, complete},
      {"upper-case TXT is a document", carved("f1.TXT", "TXT"), "plain-text-document", "", "document", PreviewKind::Document,
       Confidence::Medium, complete},
      {"txt is text", carved("f1.txt", "txt"), "plain-text-document", "", "document", PreviewKind::Text, Confidence::Medium, complete},
      {"unregistered", carved("f1.xyz", "xyz"), std::nullopt, "XYZ", "other", PreviewKind::Unsupported,
       Confidence::Medium, complete},
      {"no extension", carved("f1", std::nullopt), std::nullopt, "Recovered file", "other", PreviewKind::Unsupported,
       Confidence::Medium, complete},
      {"damaged", carved("b1.xyz", "xyz", CarvedFileMarker::Damaged), std::nullopt, "XYZ", "other",
       PreviewKind::Unsupported, Confidence::Medium, "PhotoRec marked this candidate as damaged or incomplete"},
      {"unknown marker", carved("q1", std::nullopt, CarvedFileMarker::Unknown), std::nullopt, "Recovered file",
       "other", PreviewKind::Unsupported, Confidence::Low,
       "PhotoRec produced a candidate with an unknown result marker"},
  };
  for (const Row& row : rows) {
    RecoveryItem item = recovery_item_from_carved_file(row.file);
    EXPECT_EQ(item.id, row.file.id) << row.name;
    EXPECT_EQ(item.source_path, row.file.path) << row.name;
    EXPECT_EQ(item.display_name, row.file.file_name) << row.name;
    EXPECT_EQ(item.extension, row.file.extension) << row.name;
    EXPECT_EQ(item.format_id, row.format_id) << row.name;
    if (!row.format_name.empty()) {
      EXPECT_EQ(item.format_name, row.format_name) << row.name;
    }
    EXPECT_EQ(item.kind, row.kind) << row.name;
    EXPECT_EQ(item.preview_kind, row.preview) << row.name;
    EXPECT_EQ(item.size, 4096u) << row.name;
    EXPECT_EQ(item.modified_unix_ms, 1'700'000'000'000u) << row.name;
    EXPECT_EQ(item.confidence, row.confidence) << row.name;
    EXPECT_EQ(item.origin, ResultOrigin::Carved) << row.name;
    EXPECT_TRUE(item.recoverable) << row.name;
    EXPECT_EQ(item.evidence, std::vector<std::string>{row.evidence}) << row.name;
  }
  EXPECT_EQ(recovery_item_from_carved_file(far_future).modified_unix_ms, std::nullopt);
  CarvedFile last_fit = far_future;
  // This is the largest second count whose millisecond value still fits: 18446744073709551 becomes
  // 18446744073709551000, just below the 64-bit maximum. It fixes the exact edge of the overflow
  // check.
  last_fit.modified = std::numeric_limits<std::uint64_t>::max() / 1000;
  EXPECT_EQ(recovery_item_from_carved_file(last_fit).modified_unix_ms, *last_fit.modified * 1000);
  CarvedFile undated = far_future;
  undated.modified.reset();
  EXPECT_EQ(recovery_item_from_carved_file(undated).modified_unix_ms, std::nullopt);
}

// GoogleTest builds a new fixture for each test, so a poisoned catalog or a replaced destination
// does not carry over to the next one.
class CarvedFileSinkTest : public ::testing::Test {
 protected:
  CarvedFileSink sink() {
    CarvedFileSink s;
    // The sink keeps a pointer into the fixture, so it must not outlive the test that made it.
    s.env = &destination.env;
    s.catalog = store.catalog;
    s.job_id = store.job_id;
    s.destination = destination.bound;
    s.output = destination.output;
    return s;
  }
  static CarvedFile numbered(int i) {
    // Adding 100000 keeps the names equally long and different for each number: 1 gives
    // f100001.jpg.
    return carved("f" + std::to_string(100000 + i) + ".jpg", "jpg");
  }

  CatalogWithJob store;
  DestinationWithOutput destination;
};

TEST_F(CarvedFileSinkTest, BatchesOf500GoToTheCatalogAndPreviewsAreSkipped) {
  CarvedFileSink s = sink();
  // An embedded preview reports success but is neither batched nor counted towards the next
  // destination check.
  ASSERT_TRUE(record_carved_file(s, carved("t1.jpg", "jpg", CarvedFileMarker::EmbeddedPreview)).ok());
  EXPECT_TRUE(s.batch.empty());
  EXPECT_EQ(s.since_verification, 0u);
  // The first 499 files stay in memory only; the next one fills the batch, which is written and
  // emptied at once.
  for (int i = 0; i < 499; ++i) ASSERT_TRUE(s(numbered(i)).ok());
  EXPECT_EQ(deep_scan_test::stored_results(store.catalog, store.job_id), 0u);
  ASSERT_TRUE(s(numbered(499)).ok());
  EXPECT_EQ(deep_scan_test::stored_results(store.catalog, store.job_id), 500u);
  EXPECT_TRUE(s.batch.empty());
  ASSERT_TRUE(s(numbered(500)).ok());
  // File 501 sits in a batch that is not full, so it reaches the catalog only through this
  // explicit insert. Whoever drives the sink has to do the same at the end, or the last partial
  // batch is lost.
  ASSERT_TRUE(insert_recovery_items(s.catalog, s.job_id, s.batch).ok());
  EXPECT_TRUE(s.batch.empty());
  EXPECT_EQ(deep_scan_test::job_row(store.catalog, store.job_id).recoverable_count, 501u);
  // An empty batch writes nothing and needs no catalog.
  deep_scan_test::poison(store.catalog);
  EXPECT_TRUE(insert_recovery_items(s.catalog, s.job_id, s.batch).ok());
}

// The sink looks each extension up once; what it stores must stay what the
// builder makes of every file, whatever came before it.
TEST_F(CarvedFileSinkTest, KeptFormatsGiveTheSameResultsAsTheBuilder) {
  CarvedFileSink s = sink();
  // Extensions repeat with other files between them, and one repeat is damaged, so a kept format
  // that also carried over a marker or a file name would show up as a difference.
  const CarvedFile files[] = {
      carved("f1.txt", "txt"), carved("f2.TXT", "TXT"), carved("f3.txt", "txt"),
      carved("f4.jpg", "jpg"), carved("b5.jpg", "jpg", CarvedFileMarker::Damaged), carved("f6.xyz", "xyz"),
      carved("f7", std::nullopt), carved("f8.xyz", "xyz"), carved("f9.jpg", "jpg"),
  };
  for (const CarvedFile& file : files) ASSERT_TRUE(s(file).ok()) << file.file_name;
  // Nine files are far below the batch size of 500, so nothing has been written and the batch
  // still lines up with the input by index.
  ASSERT_EQ(s.batch.size(), std::size(files));
  for (std::size_t i = 0; i < std::size(files); ++i) {
    EXPECT_EQ(s.batch[i], recovery_item_from_carved_file(files[i])) << files[i].file_name;
  }
  // "txt" and "TXT" need separate entries because their previews differ. The file without an
  // extension adds none.
  EXPECT_EQ(s.formats.size(), 4u) << "txt, TXT, jpg and xyz, each once";
}

// The destination is checked again every 128 files: replaced after file 600,
// the sink fails at file 640 and the 500 flushed results stay.
TEST_F(CarvedFileSinkTest, AReplacedDestinationStopsTheSinkAtTheNextCheck) {
  CarvedFileSink s = sink();
  // Counting from 1 makes i the number of files seen so far. After 600 files one batch of 500 has
  // been written and 100 files are waiting.
  for (int i = 1; i <= 600; ++i) ASSERT_TRUE(s(numbered(i)).ok()) << i;
  destination.replace_destination();
  // The folder is already replaced, but the last check was at file 512 (4 * 128) and the next is
  // at 640 (5 * 128), so these files still succeed.
  for (int i = 601; i < 640; ++i) ASSERT_TRUE(s(numbered(i)).ok()) << i;
  auto failed = s(numbered(640));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The recovery destination directory could not be verified as the originally selected directory");
  // The files after the first 500 are not written when the check fails.
  EXPECT_EQ(deep_scan_test::stored_results(store.catalog, store.job_id), 500u);
}

TEST_F(CarvedFileSinkTest, AFailedInsertKeepsTheBatch) {
  CarvedFileSink s = sink();
  ASSERT_TRUE(s(numbered(1)).ok());
  deep_scan_test::poison(store.catalog);
  auto failed = insert_recovery_items(s.catalog, s.job_id, s.batch);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Recovery catalog is unavailable");
  // The batch is emptied only after a successful insert, so a failed one loses no items.
  EXPECT_EQ(s.batch.size(), 1u);

  // A second, working catalog separates the causes: here the lock is fine and the insert fails
  // because the job does not exist. The message is only required to be present, not to have a
  // fixed text.
  CatalogWithJob other;
  s.catalog = other.catalog;
  s.job_id = "no-such-job";
  auto missing = insert_recovery_items(s.catalog, s.job_id, s.batch);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().empty());
  EXPECT_EQ(s.batch.size(), 1u);
}

TEST_F(CarvedFileSinkTest, TheOutputBindingIsRecordedOnce) {
  auto bound = bind_deep_scan_output(destination.access, store.catalog, store.job_id, destination.bound,
                                     destination.output);
  ASSERT_TRUE(bound.ok()) << bound.error();
  catalog::ScanJob job = deep_scan_test::job_row(store.catalog, store.job_id);
  // The job row holds the path together with the identities of directory, media and volume, so a
  // later comparison does not have to rely on the path alone.
  EXPECT_EQ(job.working_output_path, destination.output.canonical_path);
  EXPECT_EQ(job.output_directory_identity, text_form(destination.output.directory));
  EXPECT_EQ(job.output_media_identity, destination.bound.media_identity);
  EXPECT_EQ(job.output_volume_uuid, destination.bound.volume_uuid);
  EXPECT_EQ(job.output_volume_capacity_bytes, destination.bound.volume_capacity_bytes);
  // The same binding again is accepted.
  EXPECT_TRUE(bind_deep_scan_output(destination.access, store.catalog, store.job_id, destination.bound,
                                    destination.output).ok());
  // Another output directory is refused by the catalog.
  auto second = storage::create_private_output_directory(destination.access, destination.bound,
                                                         destination.child("Holvenmarsh Scan 2-00000002"), std::nullopt);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(bind_deep_scan_output(destination.access, store.catalog, store.job_id, destination.bound, *second).ok());
}

TEST_F(CarvedFileSinkTest, TheOutputBindingRefusesWhatCannotBeStored) {
  // The byte 0xff cannot occur in valid UTF-8. The directory itself can be created, so the refusal
  // comes from the binding step.
  auto odd = storage::create_private_output_directory(destination.access, destination.bound,
                                                      destination.child("Scan \xff"), std::nullopt);
  ASSERT_TRUE(odd.ok()) << odd.error();
  auto refused = bind_deep_scan_output(destination.access, store.catalog, store.job_id, destination.bound, *odd);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "The deep-scan output path is not valid Unicode and cannot be stored safely");

  // The poisoned lock stays in place for the rest of this test, so the next case runs with two
  // faults at once.
  deep_scan_test::poison(store.catalog);
  auto poisoned = bind_deep_scan_output(destination.access, store.catalog, store.job_id, destination.bound,
                                        destination.output);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), "Recovery catalog is unavailable");

  // The catalog is still poisoned, yet the error expected below is about the destination, which
  // shows that the destination is verified before the catalog lock is taken.
  destination.replace_destination();
  auto moved = bind_deep_scan_output(destination.access, store.catalog, store.job_id, destination.bound,
                                     destination.output);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "The recovery destination could not be verified as the originally selected directory and volume");
}

}  // namespace
}  // namespace holven::jobs
