// Reading what a finished TestDisk run left behind: its log and the captures
// of its standard output and standard error. The parser is line-oriented and
// forgiving: a line either has one of the known forms or is passed over, so
// one parser serves the partition listing, analysis, search and undelete
// output alike.
//
// Pure functions over text; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/engines/testdisk/capture.h"
#include "src/engines/testdisk/partition_candidate.h"
#include "src/engines/testdisk/run_result.h"
#include "src/engines/testdisk/testdisk_error.h"

namespace holven::engines {

inline constexpr std::size_t kTestDiskCandidateLimit = 4096;
inline constexpr std::size_t kTestDiskDiagnosticsPerCapture = 40;

struct TestDiskParsedOutput {
  std::optional<std::uint32_t> sector_size;
  std::optional<TestDiskPartitionTable> partition_table;
  std::vector<TestDiskPartitionCandidate> candidates;  // in the order of their lines
  // Partition lines given in cylinders, heads and sectors that no known
  // geometry places (none known, or one the line does not fit), each once
  // with its white space made single, at most kTestDiskDiagnosticsPerCapture:
  // the run found them, so the report must say they could not be placed.
  std::vector<std::string> unplaced_lines;
};

// The diagnostics line of an unplaced partition line.
inline constexpr std::string_view kUnplacedPartitionLine =
    "Not listed: TestDisk gave this partition in cylinders, heads and sectors that could not be placed on the disk: ";

// The filesystem a piece of TestDisk text names ("unknown" when none).
TestDiskFilesystem classify_testdisk_filesystem(std::string_view text);

// The pass whose output names the candidates of a run with this plan.
TestDiskPass testdisk_pass_of(const TestDiskPlan& plan);

// Sector size, partition table kind and partition candidates of the combined
// output. A label or GPT name with line breaks is read across the lines that
// follow its open bracket, and a line of it is never a partition, whatever
// it reads like: TestDisk indents its partition lines. Partition lines in cylinder/head/sector form are converted with the
// geometry of the latest "- CHS c h s" disk line before them, which is the
// geometry TestDisk prints them in; only without such a line is the
// geometry TestDisk read from the partition table used.
TestDiskParsedOutput parse_testdisk_output(std::string_view text, const TestDiskPlan& plan);

// TestDisk writes a GPT partition's name in brackets, then the label of the
// file system it recognised. A partition whose file system it did not
// recognise has no label, so its one bracket group (a label with a
// description that holds no bracket group) is its name, which moves into the
// description. Only on GPT, which a run's partition-list pass does not name:
// a caller that learns the table type from a later pass applies it then.
// Applying it twice changes nothing.
void name_unlabelled_gpt_partitions(std::vector<TestDiskPartitionCandidate>& candidates,
                                    const std::optional<TestDiskPartitionTable>& table);

// One capture handed to the interpretation, with its label ("TestDisk",
// "stdout" or "stderr").
struct LabelledTestDiskCapture {
  std::string label;
  TestDiskCapture capture;
};

struct TestDiskInterpretation {
  std::optional<TestDiskPartitionTable> partition_table;
  std::optional<std::uint32_t> sector_size;
  std::vector<TestDiskPartitionCandidate> candidates;
  std::vector<std::string> diagnostics;
  bool capture_truncated = false;
};

// Diagnostics, permission failure and parse of one finished run; the
// captures in the order log, stdout, stderr. A failed run on a live device
// whose output reports a permission problem is AdministratorRequired.
Result<TestDiskInterpretation, TestDiskError> interpret_testdisk_output(std::span<const LabelledTestDiskCapture> captures,
                                                                        TestDiskRunStatus status, bool raw_device,
                                                                        const std::string& source,
                                                                        const TestDiskPlan& plan);

// True when TestDisk refused its script: 7.1 logs "Syntax error in command
// line: ..." and still exits 0.
bool testdisk_log_reports_syntax_error(std::string_view log, std::string* line = nullptr);

// What the log of an NTFS undelete says of its files. TestDisk lists every
// deleted file it will undelete ("<inode> <mode> <uid> <gid> <size> <date>
// <time> <path>", the path "./name" at the root, "/folder/name" below it,
// the bare name where the folder is unknown), writes each to the working
// directory joined with that path, logs "Couldn't create output file <name>"
// (or "Couldn't create file <name>") for one it could not create and "Write
// failed" for one it could not write, and ends with "NTFS undelete done
// (<written>/<tried>)". Its count believes every write that did not fail at
// once, so it is a floor of what is missing, never proof of what is there.
// A name with line breaks runs on over the lines after its own, up to the
// next listed entry or a line the engine logs of its own.
struct TestDiskUndeleteLog {
  struct Listed {
    std::string path;  // as listed, bytes as TestDisk wrote them
    std::uint64_t size = 0;
  };
  std::vector<Listed> listed;
  std::vector<std::string> not_created;  // the names of the "Couldn't create" lines
  std::size_t write_failures = 0;
  std::optional<std::uint64_t> written;  // from the "done" line
  std::optional<std::uint64_t> tried;
};
TestDiskUndeleteLog parse_testdisk_undelete_log(std::string_view log);

}  // namespace holven::engines
