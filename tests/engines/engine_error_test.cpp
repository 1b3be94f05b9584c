/*
 * Pins the exact texts that PhotoRec and TestDisk errors turn into, and checks that the operating
 * system's error behind them can still be read. Each table row builds an error and gives the full
 * message expected from text(). Together the rows fix which values are quoted and escaped, which
 * are printed as they are, and when an error number is added.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "src/engines/photorec/photorec_error.h"
#include "src/engines/testdisk/testdisk_error.h"

namespace holven::engines {
namespace {

using platform::IoError;
using platform::IoErrorKind;

// A value with every character the quoted form treats specially.
const std::string kAwkward = std::string("C:\\out\\a\"b\tc\rd\ne\x1b") + "f\xff";
const std::string kAwkwardQuoted = "\"C:\\\\out\\\\a\\\"b\\tc\\rd\\ne\\u{1b}f\xEF\xBF\xBD\"";

struct Row {
  std::string text;
  std::string expected;
};

TEST(EngineErrors, PhotoRecTexts) {
  // The context given here, "open ...", appears in none of the expected texts: the message names
  // the step passed to io or io_at, followed by the system's description and number.
  const IoError denied = IoError::from_errno(EACCES, "open C:\\out\\recovered.1");
  // A path in an invalid-input or io_at error is quoted and escaped, while the list of checked
  // paths is printed bare, so /a/bin/"x" keeps its plain quotes. The last row's error was not made
  // from an errno, so it has no "(os error N)" at the end. The numbers, such as 13 for EACCES, are
  // those of Linux.
  const Row rows[] = {
      {PhotoRecError(PhotoRecError::InvalidRequest{"drain limit must be positive"}).text(),
       "drain limit must be positive"},
      {PhotoRecError(PhotoRecError::Process{"PhotoRec process handle is no longer available"}).text(),
       "PhotoRec process handle is no longer available"},
      {PhotoRecError(PhotoRecError::InvalidInput{"source", kAwkward, "path must be absolute"}).text(),
       "invalid source " + kAwkwardQuoted + ": path must be absolute"},
      {PhotoRecError(PhotoRecError::ExecutableNotFound{}).text(), "PhotoRec executable was not found"},
      {PhotoRecError(PhotoRecError::ExecutableNotFound{{"/a/photorec_win.exe", "/a/bin/\"x\""}}).text(),
       "PhotoRec executable was not found (checked /a/photorec_win.exe, /a/bin/\"x\")"},
      {PhotoRecError::io_at("enumerate PhotoRec result directory", "C:\\out\\recovered.1", denied).text(),
       "failed to enumerate PhotoRec result directory at \"C:\\\\out\\\\recovered.1\": Permission denied (os error "
       "13)"},
      {PhotoRecError::io("enumerate PhotoRec result directory", denied).text(),
       "failed to enumerate PhotoRec result directory: Permission denied (os error 13)"},
      {PhotoRecError::io_at("launch PhotoRec", kAwkward, IoError::from_errno(ENOENT, "exec")).text(),
       "failed to launch PhotoRec at " + kAwkwardQuoted + ": No such file or directory (os error 2)"},
      {PhotoRecError::io("read PhotoRec log", IoError::of(IoErrorKind::InvalidData, "file changed while read"))
           .text(),
       "failed to read PhotoRec log: file changed while read"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.text, row.expected);
}

TEST(EngineErrors, TestDiskTexts) {
  const IoError denied = IoError::from_errno(EACCES, "open");
  // The checked list is not quoted here either, yet its invalid byte is still replaced so that the
  // message stays valid UTF-8. In the administrator text the path is quoted, which doubles each
  // backslash: \\.\PhysicalDrive1 is printed as \\\\.\\PhysicalDrive1. The reason for an
  // unavailable undelete is printed as given, with its own quotes.
  const Row rows[] = {
      {TestDiskError(TestDiskError::InvalidRequest{"the explicit TestDisk path must be absolute"}).text(),
       "the explicit TestDisk path must be absolute"},
      {TestDiskError(TestDiskError::StateChanged{"source changed"}).text(), "source changed"},
      {TestDiskError(TestDiskError::UndeleteUnavailable{TestDiskUndeleteFilesystem::ExFat, "no \"tool\""}).text(),
       "noninteractive TestDisk undelete is unavailable for ExFat: no \"tool\""},
      {TestDiskError(TestDiskError::UndeleteUnavailable{TestDiskUndeleteFilesystem::Fat12, "r"}).text(),
       "noninteractive TestDisk undelete is unavailable for Fat12: r"},
      {TestDiskError(TestDiskError::InvalidInput{"TestDisk executable", kAwkward, "path is not a regular file"})
           .text(),
       "invalid TestDisk executable " + kAwkwardQuoted + ": path is not a regular file"},
      {TestDiskError(TestDiskError::ExecutableNotFound{}).text(), "TestDisk executable was not found"},
      {TestDiskError(TestDiskError::ExecutableNotFound{{"/x/testdisk.exe", std::string("/y/\xff")}}).text(),
       "TestDisk executable was not found (checked /x/testdisk.exe, /y/\xEF\xBF\xBD)"},
      {TestDiskError(TestDiskError::AdministratorRequired{"\\\\.\\PhysicalDrive1"}).text(),
       "administrator permission is required to read physical device \"\\\\\\\\.\\\\PhysicalDrive1\"; relaunch "
       "Holvenmarsh with administrator access and retry. The device is opened read-only and Holvenmarsh never "
       "writes partition or filesystem changes"},
      {TestDiskError::io_at("read TestDisk capture", kAwkward, denied).text(),
       "failed to read TestDisk capture at " + kAwkwardQuoted + ": Permission denied (os error 13)"},
      {TestDiskError::io("wait for TestDisk process", IoError::from_errno(ECHILD, "waitid")).text(),
       "failed to wait for TestDisk process: No child processes (os error 10)"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.text, row.expected);
}

TEST(EngineErrors, TheOsErrorStaysAvailable) {
  PhotoRecError photorec = PhotoRecError::io("wait for PhotoRec process", IoError::from_errno(EINTR, "waitid"));
  // Asserted, not just expected, because the next line dereferences the pointer.
  ASSERT_NE(photorec.os_error(), nullptr);
  EXPECT_EQ(photorec.os_error()->os_code, EINTR);
  // An error that did not come from a system call has no OS error, which is reported as a null
  // pointer.
  EXPECT_EQ(PhotoRecError::process("x").os_error(), nullptr);

  TestDiskError testdisk = TestDiskError::io_at("create TestDisk stdout log", "/j/o", IoError::from_errno(ENOSPC, ""));
  ASSERT_NE(testdisk.os_error(), nullptr);
  // The errno is also sorted into a portable kind: ENOSPC becomes StorageFull.
  EXPECT_EQ(testdisk.os_error()->kind, IoErrorKind::StorageFull);
  EXPECT_EQ(TestDiskError(TestDiskError::StateChanged{"x"}).os_error(), nullptr);
}

}  // namespace
}  // namespace holven::engines
