// Stopping analyses and undeletes: cancelled at once, mid-undelete, and an
// undelete whose output folder is renamed under it. The engine the host finds
// is a script that hands everything but an undelete to the real TestDisk and
// makes an undelete (or, for the first test, everything) slow.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "platform/sha256.h"
#include "tests/filesystem/filesystem_fixture.h"
#include "tests/support/fake_engine.h"
#include "tests/support/testdisk_images.h"

namespace holven::analysis::testing {
namespace {

using holven::testing::TempDir;

// A host whose only TestDisk is `body` (a /bin/sh script).
struct SlowEngineHost {
  // Members are destroyed in reverse order, so the host goes before the machine and the script
  // folder it was set up with.
  TwoUsbMachine m;
  TempDir resources;
  std::unique_ptr<FilesystemHost> host;

  explicit SlowEngineHost(const std::string& body) {
    std::string script = "#!/bin/sh\n" + body + "\n";
    std::string path = resources.write("resources/engines/windows/testdisk_win.exe", script);
    ::chmod(path.c_str(), 0755);
    // The digest is taken from the same string that was written to disk, so it fits whatever body
    // a test passes in.
    shell::EngineLookup lookup{resources.path(),
                               shell::EngineLookup::Digests{"unused", platform::sha256_hex(script)}};
    // The host is built here and not in the initializer list because its lookup needs the script's
    // path and digest first.
    host = std::make_unique<FilesystemHost>(m.machine, m.data_volume, lookup);
  }
};

// `$*` joins the arguments into one word, so the pattern finds allundelete anywhere on the command
// line. `exec` replaces the shell with the real TestDisk, which then receives signals itself and
// gives its own exit status, and `"$@"` keeps each argument whole.
std::string slow_undelete_script() {
  return "case \"$*\" in *allundelete*) sleep 30 ;; *) exec '" + holven::testing::testdisk_executable() +
         "' \"$@\" ;; esac";
}

// The reply is a boolean: true when the id named a running operation, false once that operation
// has ended.
Answer cancel(FilesystemHost& host, const std::string& id) {
  return host.call("cancel_filesystem_operation", "{\"jobId\":" + json_text(id) + "}");
}

// Analyses mbr.img and starts the undelete of its NTFS partition into F:.
std::string start_slow_undelete(FilesystemHost& host, const std::string& destination) {
  Answer started = host.call("start_filesystem_analysis",
                             image_request(holven::testing::testdisk_images() + "/mbr.img", ",\"thorough\":false"));
  EXPECT_EQ(started.kind, "reply") << rejection_message(started);
  std::string job = started.value.as_string();
  json::Value done = host.completion("filesystem-complete", job);
  std::string candidate;
  // The last candidate that supports undelete wins; the id stays empty if there is none.
  for (const json::Value& c : done.find("report")->find("candidates")->as_array()) {
    if (c.find("undeleteSupported")->as_bool()) candidate = c.find("id")->as_string();
  }
  Answer undelete = host.call("start_filesystem_undelete", undelete_request(job, candidate, destination));
  EXPECT_EQ(undelete.kind, "reply") << rejection_message(undelete);
  // A rejected start gives an empty id, which the callers assert against. The checks here are
  // EXPECTs because a gtest ASSERT can't be used in a function that returns a value.
  std::string id = undelete.kind == "reply" ? undelete.value.as_string() : "";
  // Mid-run: the first progress of the undelete has been sent.
  EXPECT_TRUE(holven::testing::eventually([&] {
    for (const json::Value& p : host.events("filesystem-progress")) {
      // The undelete has its own id, so matching on it keeps progress sent by the earlier analysis
      // from ending the wait too soon.
      if (p.find("jobId")->as_string() == id) return true;
    }
    return false;
  }));
  return id;
}

TEST(FilesystemCancellation, AnAnalysisCancelledAtOnceEndsCancelled) {
  // Every engine call sleeps here, so the analysis can't finish by itself before the cancel
  // arrives.
  SlowEngineHost s("sleep 30");
  FilesystemHost& host = *s.host;
  Answer started = host.call("start_filesystem_analysis", image_request(holven::testing::testdisk_images() + "/gpt.img"));
  ASSERT_EQ(started.kind, "reply") << rejection_message(started);
  std::string job = started.value.as_string();
  EXPECT_TRUE(cancel(host, job).value.as_bool());
  json::Value done = host.completion("filesystem-complete", job);
  // A cancelled analysis is not a failure: the error is null and the report carries the outcome.
  ASSERT_TRUE(done.find("error")->is_null()) << json::to_text(done);
  EXPECT_EQ(done.find("report")->find("status")->as_string(), "cancelled");
  EXPECT_EQ(host.job(job)->status, JobStatus::Cancelled);
  // completion() has waited for the workers, so this second cancel can't race with the end of the
  // analysis.
  EXPECT_FALSE(cancel(host, job).value.as_bool()) << "the ended analysis left the registry";
}

TEST(FilesystemCancellation, AnUndeleteCancelledMidRunReportsCancelled) {
  SlowEngineHost s(slow_undelete_script());
  FilesystemHost& host = *s.host;
  std::string id = start_slow_undelete(host, s.m.other_volume);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(cancel(host, id).value.as_bool());
  json::Value done = host.completion("filesystem-recovery-complete", id);
  EXPECT_TRUE(done.find("cancelled")->as_bool());
  EXPECT_TRUE(done.find("error")->is_null()) << json::to_text(done);
  EXPECT_TRUE(done.find("warnings")->as_array().empty());
}

TEST(FilesystemCancellation, ARenamedOutputFolderStopsTheUndelete) {
  SlowEngineHost s(slow_undelete_script());
  FilesystemHost& host = *s.host;
  std::string id = start_slow_undelete(host, s.m.other_volume);
  ASSERT_FALSE(id.empty());
  // This must match the folder name the host makes from the undelete's id; otherwise the rename
  // below fails and the test stops there.
  std::string output = s.m.other_volume + "/Holvenmarsh Recovery " + id;
  ASSERT_EQ(std::rename(output.c_str(), (output + " moved").c_str()), 0);
  json::Value done = host.completion("filesystem-recovery-complete", id);
  // Nobody asked for this stop, so it has to arrive as an error with a message and not as a
  // cancellation.
  EXPECT_FALSE(done.find("cancelled")->as_bool());
  const json::Value* error = done.find("error");
  ASSERT_TRUE(error != nullptr && !error->is_null());
  EXPECT_FALSE(error->find("message")->as_string().empty());
}

}  // namespace
}  // namespace holven::analysis::testing
