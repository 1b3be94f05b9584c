// The page folder as the window's scheme reads it: files at or below the
// folder only, index.html for a folder path, every way out refused (dot
// segments plain or encoded, an encoded separator or NUL, a link to a file
// or a folder outside, a FIFO), and the media types a module needs; and
// only a folder and files no other user may change are served.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "platform/page_folder.h"
#include "tests/support/temp_dir.h"

namespace holven::platform {
namespace {

TEST(PageFolder, AnswersOnlyRegularFilesBelowTheFolder) {
  testing::TempDir root;
  const std::string page = root.mkdir("page");
  root.write("page/index.html", "<!doctype html>");
  root.write("page/app/main.js", "export {};");
  root.write("page/app/index.html", "inner");
  root.write("page/with space.css", "body{}");
  root.write("secret.txt", "outside");
  ::symlink((root.path() + "/secret.txt").c_str(), (page + "/linked.txt").c_str());
  ::symlink(root.path().c_str(), (page + "/up").c_str());
  ::symlink((page + "/app/main.js").c_str(), (page + "/inside-link.js").c_str());
  ::mkfifo((page + "/pipe").c_str(), 0600);

  auto folder = PageFolder::open(page, ::geteuid());
  ASSERT_TRUE(folder.ok()) << folder.error();
  struct Row {
    std::string path;
    std::optional<std::string> body;
  };
  const std::vector<Row> rows = {
      {"/", "<!doctype html>"},
      {"", "<!doctype html>"},
      {"/index.html", "<!doctype html>"},
      {"/app/main.js", "export {};"},
      {"//app//main.js", "export {};"},
      {"/app/", "inner"},
      {"/with%20space.css", "body{}"},
      {"/%61pp/main.js", "export {};"},
      {"/missing.js", std::nullopt},
      {"/app", std::nullopt},  // a folder is not a file
      {"/../secret.txt", std::nullopt},
      {"/app/../../secret.txt", std::nullopt},
      {"/app/./main.js", std::nullopt},
      {"/%2e%2e/secret.txt", std::nullopt},
      {"/%2E%2e/secret.txt", std::nullopt},
      {"/app/%2e%2e%2f%2e%2e%2fsecret.txt", std::nullopt},
      {"/app%2fmain.js", std::nullopt},
      {"/index.html%00.js", std::nullopt},
      {"/%zz", std::nullopt},
      {"/index.html%2", std::nullopt},
      {"/linked.txt", std::nullopt},
      {"/up/secret.txt", std::nullopt},
      {"/inside-link.js", std::nullopt},  // no link is followed, even one that stays inside
      {"/pipe", std::nullopt},
  };
  for (const auto& row : rows) {
    auto read = folder.value().read(row.path);
    EXPECT_EQ(read.ok() ? std::optional<std::string>(read.value()) : std::nullopt, row.body) << row.path;
    if (!read.ok()) {
      EXPECT_NE(read.error().fault, PageFault::NotOurs) << row.path;
    }
  }
}

TEST(PageFolder, MissingFolderFailsSayingWhich) {
  auto folder = PageFolder::open("/nonexistent-page-folder", ::geteuid());
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().find("/nonexistent-page-folder"), std::string::npos);
}

// Whose the folder and its files are: the application's uid or root, and
// writable by nobody else. As root the owners are set for each row (the
// application then runs as a spare uid); elsewhere the rows that need
// another owner are skipped and the mode rows still run.
TEST(PageFolder, ServesOnlyWhatNoOtherUserMayChange) {
  const bool root = ::geteuid() == 0;
  const uid_t app = root ? 4242 : ::geteuid();
  constexpr uid_t kOther = 65534;
  struct Row {
    const char* name;
    std::string changed;           // below the page folder; "" the folder itself
    std::optional<uid_t> owner;    // chown to this (root only)
    mode_t mode;                   // chmod to this
    std::string request;
    bool served;
  };
  const std::vector<Row> rows = {
      {"ours", "app/main.js", app, 0644, "/app/main.js", true},
      {"root's", "app/main.js", 0, 0644, "/app/main.js", true},
      {"root's folder", "app", 0, 0755, "/app/main.js", true},
      {"another uid's file", "app/main.js", kOther, 0644, "/app/main.js", false},
      {"another uid's folder", "app", kOther, 0755, "/app/main.js", false},
      {"another uid's page folder", "", kOther, 0755, "/index.html", false},
      {"group-writable file", "app/main.js", std::nullopt, 0664, "/app/main.js", false},
      {"other-writable file", "index.html", std::nullopt, 0646, "/", false},
      {"other-writable folder", "app", std::nullopt, 0757, "/app/main.js", false},
      {"group-writable page folder", "", std::nullopt, 0775, "/index.html", false},
      {"sticky other-writable folder", "app", std::nullopt, 01777, "/app/main.js", false},
  };
  for (const auto& row : rows) {
    if (row.owner && !root && *row.owner != app) {
      std::cout << "skipped without root: " << row.name << "\n";
      continue;
    }
    testing::TempDir dir;
    const std::string page = dir.mkdir("page");
    dir.write("page/index.html", "<!doctype html>");
    dir.write("page/app/main.js", "export {};");
    for (const char* name : {"page", "page/app"}) ::chmod(dir.file(name).c_str(), 0755);
    for (const char* name : {"page/index.html", "page/app/main.js"}) ::chmod(dir.file(name).c_str(), 0644);
    if (root) {
      for (const char* name : {"page", "page/app", "page/index.html", "page/app/main.js"}) {
        ASSERT_EQ(::chown(dir.file(name).c_str(), app, app), 0);
      }
    }
    const std::string target = row.changed.empty() ? page : page + "/" + row.changed;
    if (row.owner) {
      ASSERT_EQ(::chown(target.c_str(), *row.owner, *row.owner), 0) << row.name;
    }
    ASSERT_EQ(::chmod(target.c_str(), row.mode), 0) << row.name;

    auto folder = PageFolder::open(page, app);
    ASSERT_TRUE(folder.ok()) << row.name << ": " << folder.error();
    auto read = folder.value().read(row.request);
    EXPECT_EQ(read.ok(), row.served) << row.name;
    if (row.served || read.ok()) continue;
    EXPECT_EQ(read.error().fault, PageFault::NotOurs) << row.name;
    EXPECT_EQ(read.error().path, target) << row.name;
    const std::string said = read.error().text();
    EXPECT_EQ(said.find(target), 0u) << row.name << ": " << said;
    EXPECT_EQ(said.find(target, 1), std::string::npos) << row.name << ": the path is named once: " << said;
  }
}

TEST(PageFolder, MediaTypesByExtension) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"index.html", "text/html; charset=utf-8"},
      {"app/main.js", "text/javascript; charset=utf-8"},
      {"lib.MJS", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"shot.png", "image/png"},
      {"v1.2/readme", "application/octet-stream"},
      {"archive.js.gz", "application/octet-stream"},
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(page_media_type(name), type) << name;
}

}  // namespace
}  // namespace holven::platform
