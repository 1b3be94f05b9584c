// Candidate classification: what the quick scan makes of one file it meets.
// A file either is no candidate (skipped silently), or becomes a
// RecoveryItem with its format, kind, confidence, origin, preview kind and
// the evidence texts that explain the decision; reading it may also fail.
//
// The decision, in order:
//  1. The path's own metadata: anything but a regular file (directories,
//     links, FIFOs, sockets, devices) is skipped.
//  2. Names: the lower-cased extension and its registry candidates; the
//     recovery-artefact rules (Office auto-recovery extensions, names and
//     folders).
//  3. Gate: a file that neither its extension nor an artefact rule selects
//     is skipped without being opened, unless its name is not valid UTF-8
//     and has no readable extension: such a file is a candidate when a
//     signature matches its content.
//  4. The file is opened read-only, never following a link or blocking, and
//     at most its first 262,144 bytes are read.
//  5. Signature matches choose the primary format (refined by the
//     extension; the ambiguous ".ts" is text or nothing unless its packets
//     match); evidence and confidence follow (the Office container check, a
//     structural probe, the artefact and ".ts" texts, or the extension
//     alone).
//
// Classification never writes, keeps no state and may run on many threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/env.h"
#include "platform/file_info.h"
#include "platform/io_error.h"
#include "src/items/recovery_item.h"

namespace holven::scan {

// At most this many bytes of a candidate are read from its start.
inline constexpr std::uint64_t kClassificationPrefixLimit = 262'144;

struct ClassifiedFile {
  RecoveryItem recovery_item;
  // Bytes of the prefix actually read (the scan's bytes examined).
  std::uint64_t inspected_bytes = 0;
};

// Classifies the file at `path`, found by a walk of the folder `root`.
// Returns the candidate, or nullopt when the file is skipped. Errors of the
// metadata read, the open, the reads and the checkpoint sniff are returned
// unchanged; nothing partial is produced.
Result<std::optional<ClassifiedFile>, platform::IoError> classify_candidate_file(platform::Env& env,
                                                                                const std::string& path,
                                                                                const std::string& root);

// A file as a walk meets it: its path, and the open directory that holds it
// (its name the path's last component), or none to go by the path. Through
// the directory a file is reached however long its path.
struct CandidateFile {
  std::string path;
  const platform::Fd* directory = nullptr;
};
Result<std::optional<ClassifiedFile>, platform::IoError> classify_candidate_file(platform::Env& env,
                                                                                const CandidateFile& file,
                                                                                const std::string& root);

// The last-write time in milliseconds since the Unix epoch; none before 1970.
std::optional<std::uint64_t> modified_unix_ms(const platform::FileInfo& info);

}  // namespace holven::scan
