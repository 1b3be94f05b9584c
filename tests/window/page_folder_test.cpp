// The page folder as the window's scheme reads it: files at or below the
// folder only, index.html for a folder path, every way out refused (dot
// segments plain or encoded, an encoded separator or NUL, a link to a file
// or a folder outside, a FIFO), and the media types a module needs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

  auto folder = PageFolder::open(page);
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
  for (const auto& row : rows) EXPECT_EQ(folder.value().read(row.path), row.body) << row.path;
}

TEST(PageFolder, MissingFolderFailsSayingWhich) {
  auto folder = PageFolder::open("/nonexistent-page-folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().find("/nonexistent-page-folder"), std::string::npos);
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
