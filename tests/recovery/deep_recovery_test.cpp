#include "app/jobs/source_rechecks.h"
#include "tests/recovery/host_fixture.h"

namespace holven::jobs::testing {
namespace {

// A deep scan of a disk image: PhotoRec's output directory on the stick,
// bound in the catalog; its carved files are read only from inside it.
class DeepRecovery : public HostTest {
 protected:
  DeepRecovery() {
    output = fs::canonical(machine.mount("e")).string() + "/Holvenmarsh Scan 1";
    fs::create_directory(output);
    auto captured = must(storage::capture_destination_identity(storage::destination_access(storage), output));
    with_catalog([&](catalog::Connection& c) {
      must(catalog::create_job(c, kDeep, "/images/card.img", "disk_image"));
      must(catalog::bind_output_identity(c, kDeep, output, catalog::output_identity_of(captured)));
      must(catalog::update_job_status(c, kDeep, JobStatus::Ready, std::nullopt));
    });
  }

  // A carved result whose stored path is `path`.
  std::string add_carved(const std::string& path, std::uint64_t size) {
    std::string id = "carved-" + std::to_string(++carved_);
    with_catalog([&](catalog::Connection& c) { must(catalog::insert_results(c, kDeep, {item_named(id, path, size)})); });
    return id;
  }

  // A carved result as the deep scan records it: of format `format_id`.
  std::string add_carved_of(const std::string& path, const std::string& format_id) {
    std::string id = "carved-" + std::to_string(++carved_);
    RecoveryItem item = item_named(id, path, fs::file_size(path));
    item.origin = ResultOrigin::Carved;
    item.format_id = format_id;
    with_catalog([&](catalog::Connection& c) { must(catalog::insert_results(c, kDeep, {item})); });
    return id;
  }

  static constexpr const char* kDeep = "scan-0000000000005-0000001a-00000005";
  std::string output;
  int carved_ = 0;
};

TEST_F(DeepRecovery, CarvedFilesAreCopiedFromInsideTheVerifiedOutput) {
  std::ofstream(output + "/f0001.jpg", std::ios::binary) << "carved jpeg";
  std::string id = add_carved(output + "/f0001.jpg", 11);

  Answer got = call("recover_selected", explicit_request(kDeep, {id}, destination));

  ASSERT_TRUE(got.replied) << got.text;
  EXPECT_EQ(read_file(destination + "/f0001.jpg"), "carved jpeg");
  EXPECT_EQ(job(kDeep).status, JobStatus::Completed);
}

// A carved file whose bytes a power cut took after the scan (zeros of its
// length where the JPEG's header was), or that was changed since, is not
// what the scan found: it fails in words and leaves nothing at the
// destination, and the run goes on to recover the others whole. A format
// whose files may begin otherwise (a QuickTime movie without "ftyp") is
// copied as it is.
TEST_F(DeepRecovery, ACarvedFileThatNoLongerBeginsAsItsFormatFailsAndTheRunGoesOn) {
  auto carve = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(output + "/" + name, std::ios::binary) << bytes;
    return output + "/" + name;
  };
  const std::string jpeg = "\xff\xd8\xff\xe0" + random_bytes(30'000, 7);
  const std::string png = "\x89PNG\r\n\x1a\n" + random_bytes(2'000, 8);
  const std::string movie = std::string("\0\0\0\x08wide", 8) + random_bytes(5'000, 9);
  std::string zeroed = add_carved_of(carve("f0001.jpg", std::string(30'004, '\0')), "jpeg");
  std::string whole_jpeg = add_carved_of(carve("f0002.jpg", jpeg), "jpeg");
  std::string changed = add_carved_of(carve("f0003.png", "GIF89a" + random_bytes(500, 10)), "png");
  std::string whole_png = add_carved_of(carve("f0004.png", png), "png");
  std::string moov_first = add_carved_of(carve("f0005.mov", movie), "iso-bmff");

  Answer got = call("recover_selected",
                    explicit_request(kDeep, {zeroed, whole_jpeg, changed, whole_png, moov_first}, destination));

  ASSERT_TRUE(got.replied) << got.text;
  EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), 3u);
  EXPECT_EQ(got.value.find("failedCount")->as_number().as_unsigned(), 2u);
  const std::pair<std::string, std::string> failed[] = {
      {zeroed,
       "The carved JPEG image no longer holds what the deep scan found: it may have been lost in a power cut or "
       "changed since. Run the deep scan again to find it"},
      {changed,
       "The carved PNG image no longer holds what the deep scan found: it may have been lost in a power cut or "
       "changed since. Run the deep scan again to find it"},
  };
  for (const auto& [failed_id, words] : failed) {
    const std::string& id = failed_id;
    auto row = with_catalog([&](catalog::Connection& c) { return must(catalog::get_result_by_item_id(c, kDeep, id)); });
    EXPECT_EQ(row->recovery.state, RecoveryState::Failed) << id;
    EXPECT_EQ(row->recovery.error.value_or(""), words) << id;
    EXPECT_FALSE(row->recovery.destination_path) << id;
  }
  EXPECT_EQ(names_in(destination), (std::vector<std::string>{"f0002.jpg", "f0004.png", "f0005.mov"}));
  EXPECT_EQ(read_file(destination + "/f0002.jpg"), jpeg);
  EXPECT_EQ(read_file(destination + "/f0004.png"), png);
  EXPECT_EQ(read_file(destination + "/f0005.mov"), movie);
}

TEST_F(DeepRecovery, ACarvedPathThatLeadsOutOfTheOutputEndsTheRunAndCopiesNothing) {
  std::string elsewhere = fs::canonical(machine.mount("e")).string() + "/outside";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere + "/secret.txt") << "not carved";
  fs::create_symlink(elsewhere + "/secret.txt", output + "/f0002.jpg");
  struct Case {
    std::string stored;
    std::string_view message;
  };
  const Case cases[] = {
      {output + "/f0002.jpg", kCarvedFileNotRegular},
      {output + "/../outside/secret.txt", kCarvedFileOutside},
  };
  for (const Case& c : cases) {
    std::string id = add_carved(c.stored, 10);
    Answer got = call("recover_selected", explicit_request(kDeep, {id}, destination));
    EXPECT_EQ(message_of(got), c.message) << c.stored;
    EXPECT_EQ(job(kDeep).status, JobStatus::Failed) << c.stored;
    EXPECT_TRUE(names_in(destination).empty()) << c.stored;
    EXPECT_FALSE(registered(kDeep));
  }
}

}  // namespace
}  // namespace holven::jobs::testing
