/*
 * Drives the recover_selected command through a headless host and checks what a run or a refusal
 * leaves behind. A test writes files into the scanned folder and records them in the catalog,
 * sends their item ids in a JSON request, and waits for the answer. It then compares that answer
 * with the destination folder, the job's status and counts in the catalog, and the registry that
 * holds a key while a job's recovery is running. Those three outlive a call, so a test that makes
 * several calls depends on the state the earlier ones left. Two cases at the end cover the helper
 * status commands and file names that are not UTF-8.
 */
#include "app/jobs/recover_selected.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/jobs/status_commands.h"
#include "app/storage/destination_checks.h"
#include "tests/recovery/host_fixture.h"

namespace holven::jobs::testing {
namespace {

// The ids are distinct, item-x0, item-x1 and so on, so a long list trips the limit on its length
// and not the check for duplicates. None of them matches an id from add_file, which numbers its
// items item-1, item-2.
std::vector<std::string> many_ids(std::size_t n, const std::string& prefix = "item-x") {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

// Selects by filter and names only the items to leave out, where explicit_request lists the items
// to take.
std::string all_matching_request(const std::string& job, const std::vector<std::string>& excluded,
                                 const std::string& destination_path) {
  json::Writer w;
  w.begin_object().key("request").begin_object().member("jobId", job).key("selection").begin_object();
  w.member("kind", "allMatching").key("filter").begin_object().member("includeExistingFiles", true).end_object();
  w.member("excluded_ids", excluded).end_object();
  w.member("destinationPath", destination_path).end_object().end_object();
  return w.take();
}

// The "totalBytes" and "total" of every recovery-progress event since `from`.
std::set<std::pair<std::uint64_t, std::uint64_t>> progress_totals(const std::vector<std::string>& events,
                                                                  std::size_t from) {
  // A set folds equal pairs together, so a run whose totals hold steady gives one entry however
  // many events it sent, and totals that change midway show up as a second entry.
  std::set<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::size_t i = from; i < events.size(); ++i) {
    json::Value event = must(json::parse_value(events[i]));
    const json::Value* payload = event.find("payload");
    if (payload == nullptr) continue;
    out.insert({payload->find("totalBytes")->as_number().as_unsigned(), payload->find("total")->as_number().as_unsigned()});
  }
  return out;
}

TEST_F(HostTest, RecoversTheSelectionIntoTheDestinationAndCompletesTheJob) {
  std::string a = add_file("IMG_0001.JPG", random_bytes(300'000, 1));
  std::string b = add_file("IMG_0002.JPG", random_bytes(20, 2));
  std::string c = add_file("IMG_0003.JPG", "not selected");

  Answer got = call("recover_selected", explicit_request(kJob, {a, b}, destination));

  ASSERT_TRUE(got.replied) << got.text;
  EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), 2u) << got.text;
  EXPECT_EQ(got.value.find("failedCount")->as_number().as_unsigned(), 0u);
  EXPECT_EQ(got.value.find("destinationPath")->as_string(), destination);
  EXPECT_EQ(names_in(destination), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));
  EXPECT_EQ(sha256_of(destination + "/IMG_0001.JPG"), sha256_of(source + "/IMG_0001.JPG"));
  EXPECT_EQ(job().status, JobStatus::Completed);
  EXPECT_EQ(job().final_output_path, destination);
  EXPECT_EQ(summary().recovered, 2u);
  // The third file was added but not in the request, so it must be counted as not requested,
  // neither pending nor failed.
  EXPECT_EQ(summary().not_requested, 1u);
  EXPECT_FALSE(registered());
  // The progress names this run's files and bytes, not the whole scan's.
  std::vector<std::string> events = events_named("recovery-progress");
  ASSERT_FALSE(events.empty());
  // 300,000 + 20 bytes in 2 files; the 12 bytes of the unselected third file must not be in the
  // total.
  EXPECT_EQ(progress_totals(events, 0), (std::set<std::pair<std::uint64_t, std::uint64_t>>{{300'020, 2}}));

  // Recover again: what is left.
  std::size_t before = events.size();
  // The first two files are already recovered, so only the third is copied: "not selected" is 12
  // bytes, in 1 file. The host keeps its earlier event lines, which is why the totals are read
  // from index `before` on.
  ASSERT_TRUE(call("recover_selected", explicit_request(kJob, {a, b, c}, destination)).replied);
  EXPECT_EQ(progress_totals(events_named("recovery-progress"), before),
            (std::set<std::pair<std::uint64_t, std::uint64_t>>{{12, 1}}));
}

// Every refusal leaves the queue empty, the status as it was and no key.
TEST_F(HostTest, BadRequestsAreRefusedWithoutATrace) {
  std::string a = add_file("a.jpg", "a");
  std::string b = add_file("b.jpg", "b");
  std::string locked = add_file("c.jpg", "c", false);
  std::vector<std::string> too_many_exclusions = many_ids(10'001);
  // One real id among the unknown ones; the list stays free of duplicates and one entry over
  // 10,000.
  too_many_exclusions[0] = a;
  struct Case {
    std::string what;
    std::string arguments;
    std::string message;
  };
  // The cases run in turn against one job, so each relies on the one before having changed
  // nothing. In the "one not recoverable" case two of the three ids are good, yet the message
  // counts only the bad one and the good two must not be queued either.
  const Case cases[] = {
      {"blank destination", explicit_request(kJob, {a}, " \t "), "Choose a recovery destination"},
      {"no ids", explicit_request(kJob, {}, destination), "Select at least one file to recover"},
      {"10,001 ids", explicit_request(kJob, many_ids(10'001), destination),
       "Explicit selections are limited to 10,000 files; use Select all matching for larger recoveries"},
      {"repeated id", explicit_request(kJob, {a, b, a}, destination),
       "The recovery selection contains duplicate files"},
      {"one not recoverable", explicit_request(kJob, {a, b, locked}, destination),
       "1 selected files are unavailable or not recoverable"},
      {"10,001 exclusions", all_matching_request(kJob, too_many_exclusions, destination),
       "Too many select-all exclusions; narrow the filters and try again"},
      {"repeated exclusion", all_matching_request(kJob, {b, b}, destination),
       "The select-all exclusions contain duplicate files"},
  };
  for (const Case& c : cases) {
    Answer got = call("recover_selected", c.arguments);
    EXPECT_EQ(message_of(got), c.message) << c.what << ": " << got.text;
    EXPECT_EQ(summary().pending, 0u) << c.what;
    EXPECT_EQ(job().status, JobStatus::Ready) << c.what;
    EXPECT_FALSE(registered()) << c.what;
  }
  EXPECT_TRUE(names_in(destination).empty());
}

// A destination that is not a whole path would be taken from the
// application's own working folder: refused in the destination's words, and
// nothing is written there or in it.
TEST_F(HostTest, ADestinationThatIsNotAWholePathIsRefusedAndNothingIsWritten) {
  std::string a = add_file("a.jpg", "a");
  holven::testing::TempDir working;
  const std::string inner = working.mkdir("app");
  // Folders of those names are there to be written into.
  const std::string video = working.mkdir("app/video");
  const std::string video4 = working.mkdir("video4");
  const std::filesystem::path was = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back below. The checks in the
  // loop are EXPECT and not ASSERT, so that a failed one still reaches that line.
  std::filesystem::current_path(inner);
  for (const std::string relative : {"video", "./video2", "../video4", "video/sub", ""}) {
    // The empty entry stands for "~/video6". Only a shell expands the tilde; to the file system it
    // is a relative path whose first folder is called "~".
    const std::string path = relative.empty() ? std::string("~/video6") : relative;
    Answer got = call("recover_selected", explicit_request(kJob, {a}, path));
    EXPECT_EQ(message_of(got), storage::kDestinationNotAbsolute) << path << ": " << got.text;
    EXPECT_EQ(job().status, JobStatus::Ready) << path;
    EXPECT_FALSE(registered()) << path;
  }
  std::filesystem::current_path(was);
  std::vector<std::string> left;
  // The walk starts one level above the working folder because "../video4" leads there. Only the
  // three folders made above may be found: a new folder such as video2 or "~", or a file inside an
  // existing one, would lengthen the list.
  for (const auto& e : std::filesystem::recursive_directory_iterator(working.path())) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{inner, video, video4}));
  EXPECT_TRUE(names_in(destination).empty());
}

TEST_F(HostTest, ASecondRecoveryOfTheJobIsRefusedAndTheRunningOnesKeyStays) {
  std::string a = add_file("a.jpg", "a");
  // No worker runs here: putting this flag in the registry under the job's key is enough to make
  // the job look busy. The flag is a shared pointer, so the test sees when a command sets it.
  CancelFlag running = new_cancel_flag();
  (*state.operations->lock())->insert(recovery_key(kJob), running);

  Answer got = call("recover_selected", explicit_request(kJob, {a}, destination));

  EXPECT_EQ(message_of(got), kRecoveryAlreadyRunning);
  // The refused call must not remove a key it did not insert, since cancel_recovery needs it to
  // reach the running copy.
  EXPECT_TRUE(registered());
  EXPECT_EQ(summary().pending, 0u);
  Answer cancelled = call("cancel_recovery", R"({"jobId":")" + std::string(kJob) + R"("})");
  EXPECT_EQ(cancelled.text.find("\"reply\":true") != std::string::npos, true) << cancelled.text;
  // Shows that the registry still holds the first run's own flag, not one put in its place by the
  // refused call.
  EXPECT_TRUE(running->load());
}

TEST_F(HostTest, NothingLeftToCopyCompletesAtOnceWithoutEvents) {
  std::string a = add_file("a.jpg", "a");
  ASSERT_TRUE(call("recover_selected", explicit_request(kJob, {a}, destination)).replied);
  std::size_t events_before = events_named("recovery-progress").size();

  Answer again = call("recover_selected", explicit_request(kJob, {a}, destination));

  ASSERT_TRUE(again.replied) << again.text;
  // Matches the raw text of the answer, so the order of the fields counts as well as their values.
  EXPECT_NE(again.text.find(R"("recoveredCount":0,"failedCount":0,"skippedCount":0,"totalBytes":0,)"
                            R"("cancelled":false,"durationMs":0)"),
            std::string::npos)
      << again.text;
  EXPECT_EQ(events_named("recovery-progress").size(), events_before);
  EXPECT_EQ(job().status, JobStatus::Completed);
  // A second copy of the same file would appear here under another name.
  EXPECT_EQ(names_in(destination), std::vector<std::string>{"a.jpg"});
}

TEST_F(HostTest, AWorkerThatThrowsFailsTheJobAndFreesItsKey) {
  std::string a = add_file("a.jpg", random_bytes(5000, 3));
  // Affects only reads made through the Env, on the last file opened below the source folder. They
  // throw instead of returning an error, so the exception has to be caught above the copy code.
  env.throw_on_read = true;

  Answer got = call("recover_selected", explicit_request(kJob, {a}, destination));

  ASSERT_TRUE(message_of(got).starts_with(std::string(kRecoveryWorkerStopped))) << got.text;
  EXPECT_NE(message_of(got).find("the disk went away"), std::string::npos);
  EXPECT_EQ(job().status, JobStatus::Failed);
  // The catalog keeps the same words the caller was given, so the reason can still be read after
  // the answer is gone.
  EXPECT_EQ(job().error_message, message_of(got));
  EXPECT_FALSE(registered());
  env.throw_on_read = false;
}

TEST_F(HostTest, TwoJobsRecoverIntoOneDirectoryAtOnce) {
  std::string other_job = "scan-0000000000002-0000001a-00000002";
  std::string other_source = fs::canonical(machine.mount("e")).string() + "/camera";
  fs::create_directory(other_source);
  add_folder_job(other_job, other_source);
  std::vector<std::string> first, second;
  for (int i = 0; i < 40; ++i) {
    std::string name = "IMG_" + std::to_string(1000 + i) + ".JPG";
    // Both jobs use the same 40 names, but sizes and seeds differ (20,000 + i with 100 + i against
    // 30,000 + i with 200 + i), so a copy mixed up between the jobs changes its digest.
    first.push_back(add_file(kJob, source, name, random_bytes(20'000 + i, 100 + i)));
    second.push_back(add_file(other_job, other_source, name, random_bytes(30'000 + i, 200 + i)));
  }

  // Uses invoke on the host because `call` waits for the answer, which would finish the first job
  // before the second began.
  std::uint64_t one = host->invoke("recover_selected", explicit_request(kJob, first, destination));
  std::uint64_t two = host->invoke("recover_selected", explicit_request(other_job, second, destination));
  ASSERT_TRUE(host->wait_idle());

  ASSERT_TRUE(answer(one).replied) << answer(one).text;
  ASSERT_TRUE(answer(two).replied) << answer(two).text;
  // 40 + 40: where both jobs want one name, neither file may replace the other.
  EXPECT_EQ(names_in(destination).size(), 80u);
  // Each result's recorded copy holds exactly its source's bytes.
  for (const std::string& id : {std::string(kJob), other_job}) {
    // The catalog stays locked while this callback runs, so helpers such as job() or summary(),
    // which lock it themselves, must not be called inside.
    with_catalog([&](catalog::Connection& c) {
      auto page = must(catalog::list_results_page(c, id, ResultFilter{}, 0, 1000));
      for (const auto& e : page.results) {
        // ASSERT leaves only the lambda: the rest of this job's rows are skipped and the loop goes
        // on to the other job. It also stops a row that was not recovered from reaching the
        // dereference of its destination path.
        ASSERT_EQ(e.recovery.state, RecoveryState::Recovered) << e.item.id;
        EXPECT_EQ(sha256_of(*e.recovery.destination_path), sha256_of(e.item.source_path)) << e.item.id;
      }
    });
  }
}

TEST_F(HostTest, AFolderJobWithoutItsDurableSourceIdentityIsRefused) {
  std::string bare = "scan-0000000000003-0000001a-00000003";
  // Only creates the job, without the media and volume identities that add_folder_job binds. The
  // id in the request was never added to this job, yet the answer must be about the missing
  // identity and not about an unavailable file.
  with_catalog([&](catalog::Connection& c) { must(catalog::create_job(c, bare, source, "folder")); });
  Answer got = call("recover_selected", explicit_request(bare, {"item-1"}, destination));
  EXPECT_EQ(message_of(got),
            "The scanned source is unavailable because this scan has no durable source identity. Start a new scan "
            "before copying files");
  EXPECT_FALSE(registered(bare));
}

TEST_F(HostTest, StatusCommandsAnswerWithTheirRecords) {
  Answer helper = call("get_macos_helper_status", "{}");
  // Cuts off what comes before "reply" in the answer line and compares the rest exactly. Without a
  // reply, find gives npos and substr throws, which fails the test.
  EXPECT_EQ(helper.text.substr(helper.text.find("\"reply\"")),
            R"("reply":{"supported":false,"packaged":false,"status":"unavailable","requiresApproval":false,)"
            R"("detail":"The macOS recovery helper is available only on macOS."}})");
  for (const char* refused : {"register_macos_helper", "open_macos_login_items_settings"}) {
    Answer got = call(refused, "{}");
    EXPECT_FALSE(got.replied);
    // These rejections are a plain JSON string, not an object with a "message", so message_of
    // cannot read them.
    EXPECT_EQ(got.value.as_string(), kNoMacosHelper) << refused;
  }
}

}  // namespace
}  // namespace holven::jobs::testing

namespace holven::jobs::testing {
namespace {

// Paths are bytes: a folder named in Latin-1 is no valid UTF-8, and a result
// inside it must be read from its own bytes, not from a repaired text.
TEST_F(HostTest, AResultInsideALatin1FolderIsRecoveredByteForByte) {
  std::string folder = source + "/caf\xe9";
  fs::create_directory(folder);
  std::string bytes = random_bytes(100'000, 9);
  // A hex escape takes in every hex digit after it, so \xe9 works here only because "t" and "."
  // are not hex digits. The request carries the item id and not this name, so the odd bytes reach
  // the copy through the catalog and never through JSON.
  std::string id = add_file(kJob, folder, "photo \xe9t\xe9.jpg", bytes);

  Answer got = call("recover_selected", explicit_request(kJob, {id}, destination));

  ASSERT_TRUE(got.replied) << got.text;
  // The file lands directly in the destination, without the folder it was in, and its name keeps
  // the same bytes.
  EXPECT_EQ(names_in(destination), std::vector<std::string>{"photo \xe9t\xe9.jpg"});
  EXPECT_EQ(read_file(destination + "/photo \xe9t\xe9.jpg"), bytes);
}

}  // namespace
}  // namespace holven::jobs::testing
