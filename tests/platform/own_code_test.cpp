// Code of our own loaded or run from outside the system folders: only a
// regular file nobody but the person and root may change, below folders
// nobody else may change, is taken, by the page folder's rule; and what is
// loaded or run is the very file judged, whatever is put at its path later.
#include "platform/own_code.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command_runner.h"
#include "platform/loadable_module.h"
#include "tests/support/posix_acl.h"
#include "tests/support/temp_dir.h"

namespace holven::platform {
namespace {

using holven::testing::TempDir;

// As root the owners are set for each row (the person then is a spare
// uid); elsewhere the rows that need another owner are skipped and the mode
// rows still run.
TEST(OwnCode, TakesOnlyCodeNoOtherUserMayChange) {
  const bool root = ::geteuid() == 0;
  const uid_t person = root ? 4242 : ::geteuid();
  constexpr uid_t kOther = 65534;
  struct Row {
    const char* name;
    std::function<void(const std::string& top)> change;  // top: the folder holding "bin"
    const char* needs;  // "root", "ACLs" or nothing
    std::optional<OwnCodeFault> refused;  // none: taken
    std::string said;                     // the refusal's text, {code} and {top} placed
  };
  auto own = [](const std::string& path, uid_t owner) { ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path; };
  const std::string other = std::to_string(kOther);
  const std::vector<Row> rows = {
      {"the person's own", [](const std::string&) {}, nullptr, std::nullopt, ""},
      {"root's", [&](const std::string& top) { own(top + "/bin/code", 0); }, "root", std::nullopt, ""},
      {"root's folder holding the person's",
       [&](const std::string& top) { own(top + "/bin", 0); }, "root", std::nullopt, ""},
      {"a sticky folder others may write holding it",
       [](const std::string& top) { ::chmod((top + "/bin").c_str(), 01777); }, nullptr, std::nullopt, ""},
      {"an ACL entry for another uid that its mask leaves read-only",
       [](const std::string& top) { holven::testing::grant_by_acl(top + "/bin/code", kOther, false); }, "ACLs",
       std::nullopt, ""},
      {"another uid's file", [&](const std::string& top) { own(top + "/bin/code", kOther); }, "root",
       OwnCodeFault::NotOurs, "{code} may be changed by another user (owner uid " + other + ", mode 0755)"},
      {"group-writable", [](const std::string& top) { ::chmod((top + "/bin/code").c_str(), 0775); }, nullptr,
       OwnCodeFault::NotOurs, "{code} may be changed by another user (owner uid {me}, mode 0775)"},
      {"other-writable", [](const std::string& top) { ::chmod((top + "/bin/code").c_str(), 0666); }, nullptr,
       OwnCodeFault::NotOurs, "{code} may be changed by another user (owner uid {me}, mode 0666)"},
      {"an ACL entry that lets another uid write",
       [](const std::string& top) { holven::testing::grant_by_acl(top + "/bin/code", kOther, true); }, "ACLs",
       OwnCodeFault::NotOurs, "{code} may be changed by another user (owner uid {me}, mode 0775)"},
      {"another uid's folder holding it", [&](const std::string& top) { own(top + "/bin", kOther); }, "root",
       OwnCodeFault::OtherLevel,
       "{code} may be replaced by another user: the folder {top}/bin above it belongs to uid " + other},
      {"a folder two levels up others may write", [](const std::string& top) { ::chmod(top.c_str(), 0777); }, nullptr,
       OwnCodeFault::OpenLevel,
       "{code} may be replaced by another user: the folder {top} above it (owner uid {me}, mode 0777) may be "
       "written by others and is not sticky"},
      {"a link as the file",
       [](const std::string& top) {
         ::rename((top + "/bin/code").c_str(), (top + "/bin/real").c_str());
         ::symlink("real", (top + "/bin/code").c_str());
       },
       nullptr, OwnCodeFault::NotFile, "{code} is not a regular file"},
      {"a FIFO as the file",
       [](const std::string& top) {
         ::unlink((top + "/bin/code").c_str());
         ::mkfifo((top + "/bin/code").c_str(), 0755);
       },
       nullptr, OwnCodeFault::NotFile, "{code} is not a regular file"},
      {"missing", [](const std::string& top) { ::unlink((top + "/bin/code").c_str()); }, nullptr, OwnCodeFault::Open,
       "{code} could not be opened: No such file or directory"},
  };
  TempDir probe;
  const bool acls = holven::testing::grant_by_acl(probe.write("probe", ""), kOther, false);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string needs = row.needs != nullptr ? row.needs : "";
    if ((needs == "root" && !root) || (needs == "ACLs" && !acls)) {
      std::cout << "skipped without " << needs << ": " << row.name << "\n";
      continue;
    }
    TempDir dir;
    const std::string top = std::filesystem::canonical(dir.mkdir("top")).string();
    dir.write("top/bin/code", "code");
    ::chmod(top.c_str(), 0755);
    ::chmod((top + "/bin").c_str(), 0755);
    ::chmod((top + "/bin/code").c_str(), 0755);
    if (root) {
      for (const std::string& path : {top, top + "/bin", top + "/bin/code"}) own(path, person);
    }
    row.change(top);
    const std::string code = top + "/bin/code";
    auto opened = open_own_code(code, person);
    if (!row.refused) {
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      EXPECT_EQ(opened.value().path(), code);
      std::ifstream judged(opened.value().descriptor_path());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(judged), {}), "code");
      continue;
    }
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().fault, *row.refused);
    std::string said = row.said;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{code}", code}, {"{top}", top},
                                      {"{me}", std::to_string(person)}}) {
      for (auto at = said.find(name); at != std::string::npos; at = said.find(name)) said.replace(at, name.size(), value);
    }
    EXPECT_EQ(opened.error().text(), said);
  }
}

// What is loaded is the module judged: one put at its path afterwards (a
// file that is no module at all) changes nothing.
TEST(OwnCode, TheModuleLoadedIsTheOneJudged) {
  Dl_info zlib{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::zlibVersion), &zlib), 0);
  TempDir dir;
  const std::string module = std::filesystem::canonical(dir.path()).string() + "/module.so";
  std::filesystem::copy_file(zlib.dli_fname, module);
  ::chmod(module.c_str(), 0755);
  auto code = open_own_code(module, ::geteuid());
  ASSERT_TRUE(code.ok()) << code.error().text();
  std::ofstream(dir.file("swapped")) << std::string(4096, 'x');
  ASSERT_EQ(::rename(dir.file("swapped").c_str(), module.c_str()), 0);
  auto loaded = load_module(code.value());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_TRUE(loaded.value().symbol("zlibVersion").ok());
}

// What is run is the program judged: one put at its path afterwards does
// not run, and the child is shown under the judged path's name.
TEST(OwnCode, TheProgramRunIsTheOneJudged) {
  TempDir dir;
  const std::string program = std::filesystem::canonical(dir.path()).string() + "/program";
  std::filesystem::copy_file("/bin/echo", program);
  ::chmod(program.c_str(), 0755);
  auto code = open_own_code(program, ::geteuid());
  ASSERT_TRUE(code.ok()) << code.error().text();
  std::filesystem::copy_file("/bin/false", dir.file("swapped"));
  ASSERT_EQ(::rename(dir.file("swapped").c_str(), program.c_str()), 0);
  auto outcome = run_command({code.value().descriptor_path(), {"judged"}, code.value().path()}, std::chrono::seconds(20));
  auto* exited = std::get_if<CommandExited>(&outcome);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->exit_code, 0u);
  EXPECT_EQ(exited->standard_output, "judged\n");
}

}  // namespace
}  // namespace holven::platform
