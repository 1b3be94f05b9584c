#include "app/storage/hidden_command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>

#include "tests/storage/test_scripts.h"
#include "tests/support/fake_engine.h"
#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace {

using namespace std::chrono_literals;
using platform::CommandLine;

constexpr std::string_view kPurpose = "list Windows volumes";

HiddenCommandOutput run_ok(const CommandLine& command, std::chrono::milliseconds deadline = 20s) {
  auto r = run_hidden_command(command, kPurpose, deadline);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : HiddenCommandOutput{};
}

bool has_unreaped_child() {
  int status = 0;
  return !(::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

TEST(HiddenCommand, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    std::uint32_t exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0", 0, "", ""},
      {"echo out; echo err >&2; exit 1", 1, "out\n", "err\n"},  // a non-zero exit is still a run
      {"exit 200", 200, "", ""},
      {"kill -9 $$", 128 + 9, "", ""},  // ended by a signal
  };
  for (const Case& c : cases) {
    HiddenCommandOutput out = run_ok({"sh", {"-c", c.script}});
    EXPECT_EQ(out.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(out.standard_output, c.out) << c.script;
    EXPECT_EQ(out.standard_error, c.err) << c.script;
  }
}

TEST(HiddenCommand, CapturesLargeOutputOnBothStreamsAtOnce) {
  // Standard error is filled first: a runner that drained only standard
  // output until its end would leave the child blocked on a full pipe.
  HiddenCommandOutput out =
      run_ok({"sh", {"-c", "head -c 8388608 /dev/zero | tr '\\0' e >&2; head -c 8388608 /dev/zero | tr '\\0' o"}});
  EXPECT_EQ(out.exit_code, 0u);
  EXPECT_EQ(out.standard_output, std::string(8 << 20, 'o'));
  EXPECT_EQ(out.standard_error, std::string(8 << 20, 'e'));
}

// Puts a pipe that never ends on this process's standard input for the
// length of a test, the way a terminal or a parent's pipe would hold it.
class OpenEndedStandardInput {
 public:
  OpenEndedStandardInput() {
    EXPECT_EQ(::pipe(pipe_), 0);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(pipe_[0], STDIN_FILENO);
  }
  ~OpenEndedStandardInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(HiddenCommand, ChildReadsEndOfFileOnStandardInput) {
  // A child that reads its input must not wait on the application's own.
  OpenEndedStandardInput held;
  auto r = run_hidden_command({"cat", {}}, kPurpose, 3s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().exit_code, 0u);
  EXPECT_EQ(r.value().standard_output, "");
}

TEST(HiddenCommand, MissingProgramNamesTheSystemError) {
  auto r = run_hidden_command({"/nonexistent/holven-no-such-program", {}}, kPurpose);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not list Windows volumes: No such file or directory (os error 2)");
  auto bare = run_hidden_command({"holven-no-such-program-in-path", {}}, kPurpose);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error(), "Could not list Windows volumes: No such file or directory (os error 2)");
}

TEST(HiddenCommand, KillsAndReapsAChildAtTheDeadline) {
  auto r = run_hidden_command({"sh", {"-c", "sleep 60 & sleep 60"}}, kPurpose, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Windows did not finish trying to list Windows volumes within 1 seconds. Close apps using the source, "
            "reconnect it if needed, and try again");
  EXPECT_FALSE(has_unreaped_child());
  // Recognised in a caller's words too; an answer that failed is not a time-out.
  EXPECT_TRUE(names_helper_timeout(r.error()));
  EXPECT_TRUE(names_helper_timeout("The recovery destination's local volume identity could not be verified: " + r.error()));
  EXPECT_FALSE(names_helper_timeout("Could not list Windows volumes: No such file or directory (os error 2)"));
  EXPECT_FALSE(names_helper_timeout("Windows did not finish trying to list Windows volumes"));
}

TEST(HiddenCommand, OutputHeldOpenByAGrandchildIsDroppedAtTheDeadline) {
  auto r = run_hidden_command({"sh", {"-c", "echo early; sleep 5 & exit 0"}}, kPurpose, 1s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().exit_code, 0u);
  EXPECT_EQ(r.value().standard_output, "");
  EXPECT_EQ(r.value().standard_error, "");
}

TEST(PowershellScript, ExitCodeDecidesAndErrorsAreCleaned) {
  holven::testing::TempDir dir;
  struct Case {
    const char* body;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"echo \"[$1]\"; echo warning >&2; exit 0", true, "[volumes]\n"},
      {"echo ignored; printf '  bad \\377 on /dev/sdb1 and \\\\\\\\.\\\\PhysicalDrive2 \\n\\n' >&2; exit 1", false,
       "Could not list Windows volumes: bad \xEF\xBF\xBD on [physical device] and [physical device]"},
      {"printf ' \\n\\t \\n' >&2; exit 3", false, "Could not list Windows volumes"},
      {"exit 1", false, "Could not list Windows volumes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string producer = storage::testing::write_script(dir, "producer" + std::to_string(n++), c.body);
    auto r = run_powershell_script(producer, "volumes", kPurpose, 20s);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    EXPECT_EQ(r.ok() ? r.value() : r.error(), c.text) << c.body;
  }
}

// The system's own programs, whatever PATH says: a stand-in first on PATH
// is never taken, and a name that is not a plain file name finds nothing.
TEST(SystemTools, ComeFromTheSystemFoldersNeverFromPath) {
  holven::testing::TempDir dir;
  holven::testing::write_script(dir, "bin/sh", "exit 0");
  holven::testing::write_script(dir, "bin/holven-no-such-tool", "exit 0");
  holven::testing::ScopedPath path(dir.file("bin") + ":/usr/bin:/bin");
  std::optional<std::string> sh = platform::system_tool("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(*sh == "/usr/bin/sh" || *sh == "/bin/sh") << *sh;
  EXPECT_EQ(platform::system_tool("holven-no-such-tool"), std::nullopt);
  EXPECT_EQ(platform::system_tool("../bin/sh"), std::nullopt);
  EXPECT_EQ(platform::system_tool(""), std::nullopt);
}

}  // namespace
}  // namespace holven::storage
