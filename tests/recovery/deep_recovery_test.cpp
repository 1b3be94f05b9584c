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
