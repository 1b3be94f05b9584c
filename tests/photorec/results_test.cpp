/*
 * Covers how recovered files are found on disk and handed out, without running the engine:
 * directories, reports and logs are written by hand or taken from fixtures. The stream tests share
 * a fixture whose PhotoRecResultStream remembers its place between calls, so the order of writing
 * files and calling stream is part of each case. The remaining tests check the carve report, the
 * progress count and the diagnostics. Environments derived from ForwardingEnv make chosen listings
 * fail or shorten reads, while other calls reach the real system.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/forwarding_env.h"
#include "src/engines/photorec/carve_report.h"
#include "src/engines/photorec/photorec_results.h"
#include "tests/photorec/photorec_test_support.h"

namespace holven::engines {
namespace {

using platform::Env;
using testing::TempDir;

TEST(PhotoRecResults, NamesGiveMarkerAndExtension) {
  struct Row {
    std::string name;
    CarvedFileMarker marker;
    std::optional<std::string> extension;
  };
  // The first letter decides the marker, in either case, and digits after it are not required:
  // "fabc" is complete. The extension is what follows the last dot, in lower case, so "f1.tar.GZ"
  // gives "gz". A name that starts with its only dot, ends in a dot or has bytes that are not
  // UTF-8 after it has no extension.
  std::vector<Row> rows = {
      {"f0012345.JPG", CarvedFileMarker::Complete, "jpg"},
      {"F1.png", CarvedFileMarker::Complete, "png"},
      {"b12.txt", CarvedFileMarker::Damaged, "txt"},
      {"t1.jpg", CarvedFileMarker::EmbeddedPreview, "jpg"},
      {"x.jpg", CarvedFileMarker::Unknown, "jpg"},
      {"1.jpg", CarvedFileMarker::Unknown, "jpg"},
      {"fabc", CarvedFileMarker::Complete, std::nullopt},
      {".jpg", CarvedFileMarker::Unknown, std::nullopt},
      {"f1.", CarvedFileMarker::Complete, std::nullopt},
      {"f1.tar.GZ", CarvedFileMarker::Complete, "gz"},
      {"f1.\xff", CarvedFileMarker::Complete, std::nullopt},
      {"", CarvedFileMarker::Unknown, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(carved_file_marker(row.name), row.marker) << row.name;
    EXPECT_EQ(carved_file_extension(row.name), row.extension) << row.name;
  }
}

// An output directory the test fills by hand, and a stream over it.
class PhotoRecStreamTest : public ::testing::Test {
 protected:
  // Files are 3 bytes long unless a test asks otherwise, which is where byte totals such as 9 for
  // three files come from.
  std::string put(const std::string& name, std::size_t size = 3) { return dir.write(name, std::string(size, 'x')); }

  // The ids handed out by one call, and its answer.
  struct Call {
    std::vector<std::string> ids;
    std::string answer;
  };
  // Runs one call on the shared stream and records what it accepted. refuse_at counts offered
  // records from 1; the default 0 matches none, so nothing is refused. A refused record is not
  // added to ids, as the sink returns before the push.
  Call stream(bool exited, std::uint64_t limit, int refuse_at = 0) {
    Call call;
    int offered = 0;
    auto result = results.stream(Env::real(), dir.path(), exited, limit, [&](const CarvedFile& file) {
      ++offered;
      if (offered == refuse_at) return false;
      call.ids.push_back(file.id);
      return true;
    });
    if (!result.ok()) {
      call.answer = result.error().text();
    } else {
      call.answer = *result == StreamStop::Exhausted ? "exhausted" : *result == StreamStop::LimitReached ? "limit" : "refused";
    }
    return call;
  }

  TempDir dir;
  // Kept across the calls of one test, so a second call goes on where the first stopped.
  // GoogleTest builds a new fixture object per test, which gives each test a fresh stream.
  PhotoRecResultStream results;
};

using Ids = std::vector<std::string>;

TEST_F(PhotoRecStreamTest, ADirectoryIsReadyOnceTheNextExistsOrTheEngineEnded) {
  put("recovered.1/f1.jpg");
  put("recovered.1/f2.jpg");
  // With recovered.1 alone and the engine still running, files may yet be added to it, so nothing
  // is handed out. The answer is still "exhausted": there is nothing ready, and this is not an
  // error.
  Call running = stream(false, 500);
  EXPECT_EQ(running.ids, Ids{});
  EXPECT_EQ(running.answer, "exhausted");
  // The next directory shows that the engine has moved on, which releases recovered.1. Its own
  // file f3.jpg stays back until the run has ended, since there is no recovered.3.
  dir.mkdir("recovered.2");
  put("recovered.2/f3.jpg");
  running = stream(false, 500);
  EXPECT_EQ(running.ids, (Ids{"photorec:recovered.1/f1.jpg", "photorec:recovered.1/f2.jpg"}));
  EXPECT_EQ(running.answer, "exhausted");
  put("recovered.1/f9.jpg");  // too late: that directory was read
  Call ended = stream(true, 500);
  EXPECT_EQ(ended.ids, Ids{"photorec:recovered.2/f3.jpg"});
  EXPECT_EQ(results.delivered_files(), 3u);
  // Three files of 3 bytes each. The late f9.jpg is in neither total.
  EXPECT_EQ(results.delivered_bytes(), 9u);
}

TEST_F(PhotoRecStreamTest, TheFinalDrainSkipsGapsAndStrangeNames) {
  // Result directories are "recovered." plus a number from 1 up that fits its type. Zero, letters,
  // trailing characters and the overflowing number are passed over, as are a plain file and a
  // symbolic link with a valid name. The missing usable recovered.2 does not end the search, so
  // recovered.3 is still reached.
  put("recovered.1/f1.jpg");
  put("recovered.3/f3.jpg");
  put("recovered.0/f0.jpg");
  put("recovered.x/fx.jpg");
  put("recovered.3a/fa.jpg");
  put("recovered.2", 1);  // a file, not a directory
  put("recovered.99999999999999999999/f.jpg");
  put("elsewhere/link-target/f.jpg");
  ASSERT_EQ(::symlink(dir.file("elsewhere/link-target").c_str(), dir.file("recovered.4").c_str()), 0);
  Call ended = stream(true, 1024);
  EXPECT_EQ(ended.ids, (Ids{"photorec:recovered.1/f1.jpg", "photorec:recovered.3/f3.jpg"}));
  EXPECT_EQ(ended.answer, "exhausted");
}

TEST_F(PhotoRecStreamTest, AWalkIsDepthFirstInNameByteOrderAndSkipsLinksAndReports) {
  // Names sort by byte value, so B (0x42) comes before a (0x61), and a directory's content appears
  // at the place of its name. Only a regular file called exactly report.xml is left out; a
  // directory of that name is entered and report.xml.bak is handed out. Both links are skipped, so
  // nothing from outside shows up.
  put("recovered.1/a.jpg");
  put("recovered.1/B.jpg");
  put("recovered.1/report.xml");
  put("recovered.1/report.xml.bak");
  put("recovered.1/m/report.xml/inner.txt");
  put("recovered.1/m/z.bin");
  put("recovered.1/m/a.bin");
  put("recovered.1/m\xff/q.jpg");
  put("outside/secret.jpg");
  ASSERT_EQ(::symlink(dir.file("outside").c_str(), dir.file("recovered.1/l").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("outside/secret.jpg").c_str(), dir.file("recovered.1/f-link.jpg").c_str()), 0);
  Call ended = stream(true, 1024);
  // The byte 0xff is not valid UTF-8 and becomes the replacement character, bytes ef bf bd, in the
  // id. The walk itself must go on using the raw name, or the file below it would not be found.
  EXPECT_EQ(ended.ids, (Ids{"photorec:recovered.1/B.jpg", "photorec:recovered.1/a.jpg", "photorec:recovered.1/m/a.bin",
                            "photorec:recovered.1/m/report.xml/inner.txt", "photorec:recovered.1/m/z.bin",
                            "photorec:recovered.1/m\xef\xbf\xbd/q.jpg", "photorec:recovered.1/report.xml.bak"}));
}

TEST_F(PhotoRecStreamTest, ARecordCarriesItsListingFacts) {
  std::string path = put("recovered.2/sub/f0012345.JPG", 1234);
  // The two entries are access and modification time. The nanoseconds are one short of a full
  // second, so rounding would give 1700000001; the expected 1700000000 shows that the fraction is
  // dropped.
  struct timespec times[2] = {{1700000000, 999999999}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::string old = put("recovered.2/t-old.jpg");
  // Ten seconds before 1970 cannot be given as an unsigned time, so the record must come without a
  // modification time and still be handed out.
  struct timespec before1970[2] = {{-10, 0}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), before1970, 0), 0);
  std::vector<CarvedFile> files;
  // Calls the stream directly because the helper keeps only ids, and this test compares whole
  // records. "sub" sorts before "t-old.jpg", which fixes their places in files.
  ASSERT_TRUE(results.stream(Env::real(), dir.path(), true, 10, [&](const CarvedFile& f) {
    files.push_back(f);
    return true;
  }).ok());
  ASSERT_EQ(files.size(), 2u);
  CarvedFile expected{1700000000, "photorec:recovered.2/sub/f0012345.JPG", path, "f0012345.JPG", "jpg", 1234,
                      CarvedFileMarker::Complete};
  EXPECT_EQ(files[0], expected);
  EXPECT_EQ(files[1].modified, std::nullopt);
  EXPECT_EQ(files[1].marker, CarvedFileMarker::EmbeddedPreview);
}

TEST_F(PhotoRecStreamTest, ARefusedRecordIsOfferedAgainAndNotCounted) {
  // Each file is as long as its number, so the byte totals tell which files were counted: 1 + 2 =
  // 3 after the refusal, and 1 + 2 + 3 + 4 + 5 = 15 at the end.
  for (int i = 1; i <= 5; ++i) put("recovered.1/f" + std::to_string(i) + ".jpg", static_cast<std::size_t>(i));
  Call first = stream(true, 500, 3);
  EXPECT_EQ(first.ids, (Ids{"photorec:recovered.1/f1.jpg", "photorec:recovered.1/f2.jpg"}));
  EXPECT_EQ(first.answer, "refused");
  // The refused f3.jpg stays first in line. Counting it already at the refusal would make the
  // totals too high once the second call delivers it.
  EXPECT_EQ(results.state(), PhotoRecResultStream::State::Pending);
  EXPECT_EQ(results.delivered_files(), 2u);
  EXPECT_EQ(results.delivered_bytes(), 3u);
  Call second = stream(true, 500);
  EXPECT_EQ(second.ids, (Ids{"photorec:recovered.1/f3.jpg", "photorec:recovered.1/f4.jpg", "photorec:recovered.1/f5.jpg"}));
  EXPECT_EQ(results.delivered_files(), 5u);
  EXPECT_EQ(results.delivered_bytes(), 15u);
}

TEST_F(PhotoRecStreamTest, ALimitCutsABatch) {
  for (int i = 1; i <= 5; ++i) put("recovered.1/f" + std::to_string(i) + ".jpg");
  dir.mkdir("recovered.2");
  // A limit of 0 answers "limit" before anything is offered and loses nothing: the next two calls
  // still bring all five files. The last one ends as "exhausted" because recovered.2 is not ready
  // while the engine runs.
  EXPECT_EQ(stream(false, 0).answer, "limit");
  Call first = stream(false, 3);
  EXPECT_EQ(first.ids.size(), 3u);
  EXPECT_EQ(first.answer, "limit");
  Call second = stream(false, 3);
  EXPECT_EQ(second.ids, (Ids{"photorec:recovered.1/f4.jpg", "photorec:recovered.1/f5.jpg"}));
  EXPECT_EQ(second.answer, "exhausted");
}

// Fails the listing of one chosen directory, by path or by opening it.
class FailingListEnv : public platform::ForwardingEnv {
 public:
  FailingListEnv(std::string path) : ForwardingEnv(Env::real()), path_(std::move(path)) {}
  // A directory can be listed by path or through an opened descriptor, so both ways are made to
  // fail. The path must match exactly; other directories reach the real system.
  Result<std::vector<platform::DirEntry>, platform::IoError> list_directory(const std::string& path) override {
    if (path == path_) return Err(platform::IoError::from_errno(EACCES, "open directory"));
    return base_.list_directory(path);
  }
  Result<platform::Fd, platform::IoError> open(const std::string& path, const platform::OpenOptions& options) override {
    // Only opening as a directory fails, so a plain file open on the same path would still be
    // passed on.
    if (path == path_ && options.directory) return Err(platform::IoError::from_errno(EACCES, "open directory"));
    return base_.open(path, options);
  }

 private:
  std::string path_;
};

TEST_F(PhotoRecStreamTest, ListingFailuresNameTheirStep) {
  put("recovered.1/sub/f.jpg");
  FailingListEnv env(dir.file("recovered.1/sub"));
  auto result = results.stream(env, dir.path(), true, 10, [](const CarvedFile&) { return true; });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "failed to enumerate PhotoRec result directory at \"" + dir.file("recovered.1/sub") +
                                       "\": Permission denied (os error 13)");
  FailingListEnv output_env(dir.path());
  // A new stream is needed because the shared one already stopped inside recovered.1. This one
  // fails at the output directory itself, and the count below fails with a third wording, so each
  // message tells which step went wrong.
  PhotoRecResultStream fresh;
  TempDir empty;
  FailingListEnv empty_env(empty.path());
  auto final_search = fresh.stream(empty_env, empty.path(), true, 10, [](const CarvedFile&) { return true; });
  ASSERT_FALSE(final_search.ok());
  EXPECT_TRUE(final_search.error().text().starts_with("failed to enumerate PhotoRec output directory at "));
  auto counted = count_result_directory(output_env, dir.path());
  ASSERT_FALSE(counted.ok());
  EXPECT_TRUE(counted.error().text().starts_with("failed to enumerate PhotoRec progress directory at "));
}

// The carve report names a file of its own directory bare and any other
// by the path the engine was given; only whole elements count.
TEST(PhotoRecCarveReport, NamesTheFilesItRecordsFinished) {
  // The bare name counts as recovered.1, and the other paths keep just their result directory and
  // file name, even below /elsewhere. An object without a name adds nothing, and neither does the
  // last one, whose closing tag is missing as in a report still being written. The escaped
  // ampersand in the paths stands for the plain one in the output directory.
  const std::string report =
      "<?xml version='1.0'?>\n<dfxml>\n  <fileobject>\n    <filename>f0000001.png</filename>\n"
      "    <filesize>10</filesize>\n  </fileobject>\n"
      "  <fileobject><filename>/o&amp;p/out/recovered.2/f0000600.jpg</filename></fileobject>\n"
      "  <fileobject><filename>/elsewhere/recovered.3/b0000700.jpg</filename></fileobject>\n"
      "  <fileobject><filesize>4</filesize></fileobject>\n"
      "  <fileobject>\n    <filename>/o&amp;p/out/recovered.3/f0000800.jpg</filename>\n    <filesize>";
  EXPECT_EQ(finished_files_in_report(report, "/o&p/out"),
            (std::set<std::string>{"recovered.1/f0000001.png", "recovered.2/f0000600.jpg", "recovered.3/b0000700.jpg"}));
  EXPECT_EQ(finished_files_in_report("<dfxml>\n", "/o"), std::set<std::string>{});
}

// Reads in small blocks, so that elements and tags straddle reads.
class SmallReadsEnv : public platform::ForwardingEnv {
 public:
  SmallReadsEnv() : ForwardingEnv(Env::real()) {}
  Result<std::size_t, platform::IoError> read_at(const platform::Fd& fd, void* buffer, std::size_t len,
                                                 std::uint64_t offset) override {
    // Seven bytes are fewer than the 12 of "<fileobject>", so no such tag fits into one read. The
    // caller has to join the pieces and go on from the number of bytes returned.
    return ForwardingEnv::read_at(fd, buffer, std::min<std::size_t>(len, 7), offset);
  }
};

TEST(PhotoRecCarveReport, TheReportIsReadFromTheFirstDirectoryFromAGivenIndexOn) {
  TempDir dir;
  SmallReadsEnv env;
  std::string out = dir.file("out");
  // Without any report the call succeeds and holds no value, which is different from a report that
  // lists no files.
  auto none = read_finished_files(env, out, 1);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  std::string report;
  for (int n = 1; n <= 3; ++n) {
    report += "<fileobject><filename>" + out + "/recovered." + std::to_string(n) + "/f" + std::to_string(n) +
              ".jpg</filename></fileobject>\n";
  }
  dir.write("out/recovered.1/report.xml", "<dfxml>\n<fileobject><filename>f0.jpg</filename></fileobject>\n" + report);
  // The index filters the entries, not the place of the report: it is still read from recovered.1,
  // but f0.jpg and f1.jpg belong to that directory and fall below 2.
  auto found = read_finished_files(env, out, 2);
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, (std::set<std::string>{"recovered.2/f2.jpg", "recovered.3/f3.jpg"}));
}

TEST(PhotoRecCount, CountsFilesAtAnyDepthUpTo2048Entries) {
  TempDir dir;
  dir.write("r/f1.jpg", "x");
  dir.write("r/report.xml", "x");
  dir.write("r/sub/report.xml/f2.jpg", "x");
  ASSERT_EQ(::symlink("/etc/passwd", dir.file("r/link.jpg").c_str()), 0);
  // The two are f1.jpg and f2.jpg, the latter inside a directory that merely has the report's
  // name. The report file and the link are not counted. A missing directory gives 0 and
  // incomplete, not an error.
  EXPECT_EQ(*count_result_directory(Env::real(), dir.file("r")), (PhotoRecDirectoryCount{dir.file("r"), 2, true}));
  EXPECT_EQ(*count_result_directory(Env::real(), dir.file("gone")), (PhotoRecDirectoryCount{dir.file("gone"), 0, false}));

  std::string big = dir.mkdir("big");
  for (int i = 0; i < 2100; ++i) dir.write("big/f" + std::to_string(i), "");
  auto count = count_result_directory(Env::real(), big);
  ASSERT_TRUE(count.ok());
  // Counting stops at 2048 of the 2100 files, and the false flag tells that the number is only a
  // lower bound.
  EXPECT_EQ(count->files, 2048u);
  EXPECT_FALSE(count->complete);
}

TEST(PhotoRecDiagnostics, TheLastLinesOfEachFileLabelled) {
  TempDir dir;
  std::string log;
  for (int i = 1; i <= 30; ++i) log += "line " + std::to_string(i) + "\n\n";
  // The capture is an ncurses stream: escape codes go, a line of nothing else goes too.
  std::string out = "\x1b[2J  first\r\rsecond  \n\x1b[6dKeys: \x1b(BQuit\n\x1b[H\x1b[m\r\n" + std::string(600, 'y') + "\n";
  dir.write("photorec.log", log);
  dir.write("photorec.stdout.log", out);
  auto diagnostics = collect_photorec_diagnostics(Env::real(), dir.file("photorec.log"), dir.file("photorec.stdout.log"),
                                                  dir.file("photorec.stderr.log"));
  ASSERT_TRUE(diagnostics.ok()) << diagnostics.error().text();
  std::vector<std::string> expected;
  for (int i = 11; i <= 30; ++i) expected.push_back("PhotoRec: line " + std::to_string(i));
  expected.push_back("stdout: first");
  expected.push_back("stdout: second");
  expected.push_back("stdout: " + std::string(512, 'y'));
  EXPECT_EQ(*diagnostics, expected);

  // The engine's banner, key help and folder picker are no news of the run;
  // its out-of-space sentence is.
  {
    // Read in binary from beside this source file, so escape bytes and carriage returns arrive
    // unchanged.
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "fixtures" / "out_of_space.stdout.log",
                     std::ios::binary);
    std::string captured((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(captured.empty());
    dir.write("full.stdout.log", captured);
    auto full = collect_photorec_diagnostics(Env::real(), dir.file("none"), dir.file("full.stdout.log"), dir.file("none"));
    ASSERT_TRUE(full.ok());
    std::string all;
    for (const std::string& line : *full) all += line + "\n";
    for (const char* furniture : {"Data Recovery Utility", "grenier@cgsecurity.org", "www.cgsecurity.org", "Keys:",
                                  "Directory listing", "drwx", "-rw-r--r--", "photorec.ses", "Do not choose"}) {
      EXPECT_EQ(all.find(furniture), std::string::npos) << furniture << " in\n" << all;
    }
    EXPECT_NE(all.find("stdout: Warning: not enough free space available."), std::string::npos) << all;
  }

  // Only the last 64 KiB are read: the first part of a cut line stands alone.
  std::string tail_log = std::string(70000, 'a') + "\nlast line\n";
  dir.write("big.log", tail_log);
  auto tail = collect_photorec_diagnostics(Env::real(), dir.file("big.log"), dir.file("none"), dir.file("none"));
  ASSERT_TRUE(tail.ok());
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_EQ((*tail)[0], "PhotoRec: " + std::string(512, 'a'));
  EXPECT_EQ((*tail)[1], "PhotoRec: last line");
}

TEST(PhotoRecDiagnostics, RealLogs) {
  TempDir dir;
  std::string log = dir.write("photorec.log", photorec_test::fixture("fat8.photorec.log"));
  auto diagnostics = collect_photorec_diagnostics(Env::real(), log, dir.file("o"), dir.file("e"));
  ASSERT_TRUE(diagnostics.ok());
  // The other two files do not exist, so all 20 lines come from the log, and its last line must be
  // the last one kept.
  ASSERT_EQ(diagnostics->size(), 20u);
  EXPECT_EQ(diagnostics->back(), "PhotoRec: PhotoRec exited normally.");
  EXPECT_FALSE(*photorec_log_reports_syntax_error(Env::real(), log));

  std::string refused = dir.write("refused.log", photorec_test::fixture("unknown_family.photorec.log"));
  EXPECT_TRUE(*photorec_log_reports_syntax_error(Env::real(), refused));
  EXPECT_FALSE(*photorec_log_reports_syntax_error(Env::real(), dir.file("missing.log")));
  // The phrase has to stand at the very start of a line and be complete. Here one line is indented
  // and the other breaks off before its end, so neither counts as a syntax error.
  std::string indented = dir.write("indented.log", "x\n  Syntax error in command line: y\nSyntax error in command lin");
  EXPECT_FALSE(*photorec_log_reports_syntax_error(Env::real(), indented));
  // With CR LF endings the phrase still follows a line feed directly, and the carriage return left
  // at the end of the line must not prevent the match.
  std::string crlf = dir.write("crlf.log", "x\r\nSyntax error in command line: y\r\n");
  EXPECT_TRUE(*photorec_log_reports_syntax_error(Env::real(), crlf));
}

}  // namespace
}  // namespace holven::engines
