/*
 * Turns one path met by a walk into a result item with its evidence texts, or skips it. The facts
 * drawn from the path are gathered first and decide whether the file is opened at all; the same
 * facts are then weighed against the signatures found in its prefix. The format the item shows and
 * the evidence behind its confidence are worked out separately from those matches, so the two may
 * refer to different formats. Everything lives in locals passed down the call chain, and a failed
 * stat, open or read ends the call with its error.
 */
#include "src/scan/candidate_classification.h"

#include <algorithm>
#include <vector>

#include "src/checkpoints/checkpoint_sniffer.h"
#include "src/core/ascii.h"
#include "src/formats/bounded_read.h"
#include "src/formats/extension_lookup.h"
#include "src/formats/signature_match.h"
#include "src/formats/structural_probe.h"
#include "src/json/utf8.h"
#include "src/scan/item_id.h"
#include "src/scan/office_container.h"
#include "src/scan/preview_kind.h"

namespace holven::scan {
namespace {

using formats::DetectionLevel;
using formats::ExtensionCandidates;
using formats::FormatCategory;
using formats::FormatDescriptor;
using formats::FormatMatch;
using platform::Env;
using platform::FileInfo;
using platform::IoError;

using Outcome = Result<std::optional<ClassifiedFile>, IoError>;

// What the names alone say about a file (step 2 and the artefact test).
struct NameFacts {
  // These fields are filled once by read_names and then only read: by the gate, the choice of
  // format, the evidence and the item.
  std::string file_name;                 // as the OS gives it
  std::optional<std::string> extension;  // lower case
  ExtensionCandidates candidates;
  bool artifact = false;
  // A name that is not valid UTF-8 and says nothing by its extension: only
  // its content can make it a candidate.
  bool content_only = false;
};

// The text after the last full stop, lower-cased; none for "..", for names
// without a full stop or whose only one leads, and when the bytes after the
// full stop are not valid UTF-8. The rest of the name may be invalid: names
// in Latin-1 from old cameras and archives still end in ".jpg".
std::optional<std::string> extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // The name ".." needs its own test because its last full stop is at position 1, not 0. So
  // ".profile" and ".." give none, while "archive.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  if (!json::is_valid_utf8(extension)) return std::nullopt;
  return ascii_lower(extension);
}

// Expects all its text already lower-cased, since the comparisons are exact. One rule is enough:
// the extension, the start of the name, or a folder anywhere in the path. The folder patterns
// include their separators on both sides, so "/autorecovery/" matches as a whole component and
// "/autorecovery-old/" does not.
bool is_recovery_artifact(const std::optional<std::string>& extension, std::string_view name_text,
                          std::string_view path_text) {
  static constexpr std::string_view kExtensions[] = {"asd", "wbk", "xlk", "tmp", "xar"};
  static constexpr std::string_view kFolders[] = {"/autorecovery/", "\\autorecovery\\", "/unsavedfiles/",
                                                  "\\unsavedfiles\\"};
  if (extension.has_value() && std::find(std::begin(kExtensions), std::end(kExtensions), *extension) !=
                                   std::end(kExtensions)) {
    return true;
  }
  if (name_text.starts_with("autorecovery save of") || name_text.starts_with("unsaved")) return true;
  return std::any_of(std::begin(kFolders), std::end(kFolders),
                     [&](std::string_view folder) { return path_text.find(folder) != std::string_view::npos; });
}

NameFacts read_names(const std::string& path) {
  NameFacts facts;
  facts.file_name = platform::file_name(path);
  facts.extension = extension_of(facts.file_name);
  if (facts.extension.has_value()) facts.candidates = formats::formats_for_extension(*facts.extension);
  // A name that is not valid UTF-8 becomes empty here, so the name rules cannot match it. The path
  // is repaired instead of dropped, which lets the folder rules still find such a file.
  std::string name_text = json::is_valid_utf8(facts.file_name) ? ascii_lower(facts.file_name) : std::string();
  std::string path_text = ascii_lower(json::to_valid_utf8(path));
  facts.artifact = is_recovery_artifact(facts.extension, name_text, path_text);
  // Must come after the candidates and the artefact test, because it holds only when both have
  // failed.
  facts.content_only = facts.candidates.empty() && !facts.artifact && !json::is_valid_utf8(facts.file_name);
  return facts;
}

// The ambiguous ".ts" without a packet match: source text, or nothing known.
enum class TsCase { None, Text, NotVideo };

// A null primary is a valid outcome: build_item then falls back to the extension for the format
// name. The ts value carries the reason on to decide_evidence, which picks its text by it.
struct PrimaryChoice {
  const FormatDescriptor* primary = nullptr;
  TsCase ts = TsCase::None;
};

// Prefers the first candidate with a specific category; one of category Other is taken only when
// no better one exists, and then the first in the list. Null when there are no candidates.
const FormatDescriptor* first_candidate_by_extension(const ExtensionCandidates& candidates) {
  for (const FormatDescriptor* candidate : candidates) {
    if (candidate->category != FormatCategory::Other) return candidate;
  }
  return candidates.empty() ? nullptr : candidates.front();
}

const FormatDescriptor* plain_text_candidate(const ExtensionCandidates& candidates) {
  for (const FormatDescriptor* candidate : candidates) {
    if (candidate->id == "plain-text-document") return candidate;
  }
  return nullptr;
}

PrimaryChoice choose_primary(const NameFacts& names, const std::vector<FormatMatch>& matches,
                             std::span<const std::uint8_t> prefix) {
  // An absent extension compares unequal to "ts", so no separate check is needed. With any
  // signature match the extension is no longer ambiguous and the general path below applies.
  if (names.extension == "ts" && matches.empty()) {
    bool text = checkpoints::is_text(checkpoints::sniff_ooxml_package(prefix, {}));
    return text ? PrimaryChoice{plain_text_candidate(names.candidates), TsCase::Text}
                : PrimaryChoice{nullptr, TsCase::NotVideo};
  }
  if (!matches.empty()) {
    const FormatDescriptor* top = matches.front().format;
    // The first match counts as the best one, so the order of matching_formats matters. The
    // extension can narrow it to a related format; when it offers no refinement the matched format
    // stands.
    const FormatDescriptor* refined = formats::refine_format_by_extension(top->id, names.candidates);
    return {refined != nullptr ? refined : top, TsCase::None};
  }
  return {first_candidate_by_extension(names.candidates), TsCase::None};
}

// The facts about the opened file that evidence and confidence depend on.
struct Inspection {
  std::uint64_t size = 0;
  // A view into the vector read by classify_opened, which must outlive this object. It may be
  // shorter than size, and evidence_for_match compares the two to tell a cut-off prefix from a
  // cut-off file.
  std::span<const std::uint8_t> prefix;
};

Confidence confidence_of_probe(const formats::StructuralProbe& probe, const FormatDescriptor& top,
                               std::uint64_t size) {
  using formats::ProbeVerdict;
  switch (probe.verdict) {
    case ProbeVerdict::Validated: {
      // High confidence needs a structure that ends exactly where the file does. A validated
      // structure of 5,000 bytes in a 5,000-byte file can be High; with 200 more bytes behind it
      // the result is Medium, as it is for a format without structural_validation.
      bool exact = probe.boundary.kind == formats::ProbeBoundary::Kind::Exact && probe.boundary.value == size;
      return exact && top.structural_validation ? Confidence::High : Confidence::Medium;
    }
    case ProbeVerdict::PartiallyValidated:
    case ProbeVerdict::NotImplemented: return Confidence::Medium;
    case ProbeVerdict::BoundaryWithErrors:
    case ProbeVerdict::Truncated:
    case ProbeVerdict::Invalid: return Confidence::Low;
  }
  // Reached only for a value outside the enumerators. Having no default case lets the compiler
  // warn when a new verdict is not handled above.
  return Confidence::Low;
}

Confidence evidence_for_match(const FormatDescriptor& top, const NameFacts& names, const Inspection& file,
                              std::vector<std::string>& evidence) {
  std::string shown(top.display_name);
  evidence.push_back(top.detection_level == DetectionLevel::RepeatedStructure
                         ? "Matched the repeated packet structure used by " + shown
                         : "Matched " + shown + " byte signature");
  formats::StructuralProbe probe = formats::probe_structure(top, file.prefix);
  Confidence confidence;
  // A structure that runs past the prefix proves nothing about a longer file: in one of 10 MB,
  // only the first 262,144 bytes were seen. That is Medium, while the same verdict on a file read
  // whole goes through confidence_of_probe and is Low.
  if (probe.verdict == formats::ProbeVerdict::Truncated && file.prefix.size() < file.size) {
    evidence.push_back(std::string(probe.message) + "; only the bounded file prefix was inspected");
    confidence = Confidence::Medium;
  } else {
    evidence.emplace_back(probe.message);
    confidence = confidence_of_probe(probe, top, file.size);
  }
  // An extension with no registered formats cannot disagree, so it adds no text. A disagreement
  // lowers High to Medium and leaves Medium and Low as they are.
  if (!names.candidates.empty() && !formats::extension_agrees_with_format(names.candidates, top.id)) {
    evidence.emplace_back("The filename extension does not agree with the detected file signature");
    if (confidence == Confidence::High) confidence = Confidence::Medium;
  }
  return confidence;
}

// Called only when no signature matched. One candidate that is detected by signature is therefore
// enough to make the result Low: the bytes it should start with were looked for and not found.
Confidence evidence_by_extension(const NameFacts& names, std::vector<std::string>& evidence) {
  bool signature_expected = std::any_of(names.candidates.begin(), names.candidates.end(), [](const auto* c) {
    return c->detection_level == DetectionLevel::Signature;
  });
  if (signature_expected) {
    evidence.emplace_back("Extension matches a supported format, but its required signature is missing");
    return Confidence::Low;
  }
  evidence.emplace_back("Extension matches a supported format; structural integrity was not validated");
  return Confidence::Medium;
}

bool names_openxml(const ExtensionCandidates& candidates) {
  return std::any_of(candidates.begin(), candidates.end(), [](const auto* c) { return c->id == "openxml"; });
}

// Step 9: the first branch whose condition holds gives evidence and confidence.
Result<Confidence, IoError> decide_evidence(Env& env, const platform::Fd& fd,
                                            const NameFacts& names, const Inspection& file,
                                            const std::vector<FormatMatch>& matches, const PrimaryChoice& choice,
                                            std::vector<std::string>& evidence) {
  // Comes before the signature matches, so a file whose extension names this format goes to the
  // container check even when its bytes matched something. The check gets the descriptor as well
  // as the prefix.
  if (names_openxml(names.candidates)) {
    return classify_office_container(env, fd, file.size, file.prefix, names.extension.value_or(""), evidence);
  }
  if (!matches.empty()) return evidence_for_match(*matches.front().format, names, file, evidence);
  // Ranks below a signature match: a ".tmp" file with recognised content gets the signature's
  // evidence here, though build_item still gives it the checkpoint origin.
  if (names.artifact) {
    evidence.emplace_back("Located in or named like an application recovery artifact");
    if (choice.primary != nullptr) evidence.emplace_back("Extension matches a supported document family");
    return Confidence::Medium;
  }
  if (choice.ts == TsCase::Text) {
    evidence.emplace_back(
        "The ambiguous .ts extension contains bounded plain-text content; classified as a source document rather "
        "than MPEG transport-stream video");
    return Confidence::Medium;
  }
  if (choice.ts == TsCase::NotVideo) {
    evidence.emplace_back(
        "The ambiguous .ts extension was not treated as video because repeated MPEG transport-stream packet "
        "synchronization was not found");
    return Confidence::Low;
  }
  return evidence_by_extension(names, evidence);
}

RecoveryItem build_item(const std::string& path, const std::string& root, const NameFacts& names,
                        const FileInfo& named, std::uint64_t size, const FormatDescriptor* primary) {
  RecoveryItem item;
  // Set before the id, which is derived from it together with the relative path and the size. A
  // change to any of the three inputs therefore can give the file another id.
  item.modified_unix_ms = modified_unix_ms(named);
  item.id = derive_item_id(path_relative_to(path, root), size, item.modified_unix_ms);
  // The native bytes: a repaired text would name another file. Replies repair
  // it when they write JSON.
  item.source_path = path;
  bool printable_name = !names.file_name.empty() && json::is_valid_utf8(names.file_name);
  item.display_name = printable_name ? names.file_name : "Recovered file";
  item.extension = names.extension;
  item.size = size;
  item.origin = names.artifact ? ResultOrigin::OfficeCheckpoint : ResultOrigin::ExistingFile;
  item.recoverable = true;
  if (primary != nullptr) {
    item.format_id = std::string(primary->id);
    item.format_name = std::string(primary->display_name);
    item.kind = std::string(formats::word(primary->category));
    item.preview_kind = preview_kind_for(primary->category, names.extension);
  } else {
    // A ".ts" file that is neither video nor text ends up here and is shown as "TS", with the
    // category Other and no preview.
    item.format_name = names.extension.has_value() ? ascii_upper(*names.extension) : "Unknown file";
    item.kind = std::string(formats::word(FormatCategory::Other));
    item.preview_kind = PreviewKind::Unsupported;
  }
  return item;
}

// With a directory given, only the last component of the path is opened, relative to that
// directory; otherwise the whole path is used.
Result<platform::OpenedFile, IoError> open_candidate(Env& env, const CandidateFile& file) {
  if (file.directory == nullptr) return platform::open_and_stat(env, file.path);
  return platform::open_and_stat_at(env, *file.directory, platform::file_name(file.path));
}

// Steps 5 to 10, on the opened file.
Outcome classify_opened(Env& env, const CandidateFile& candidate, const std::string& root, const NameFacts& names,
                        const FileInfo& named) {
  const std::string& path = candidate.path;
  HOLVEN_TRY_ASSIGN(platform::OpenedFile opened, open_candidate(env, candidate));
  // Checked again on the opened file, because the name may have come to stand for something else
  // since it was first examined.
  if (!opened.info.is_regular()) return std::optional<ClassifiedFile>();
  std::uint64_t size = opened.info.size;
  // Bounded by the size seen at open as well: a file that grows meanwhile
  // adds nothing to what is inspected.
  std::uint64_t limit = std::min(size, kClassificationPrefixLimit);
  HOLVEN_TRY_ASSIGN(std::vector<std::uint8_t> prefix, formats::read_bounded_prefix(env, opened.fd, limit, limit));
  std::vector<FormatMatch> matches = formats::matching_formats(prefix);
  // Such a file was opened only to look for a signature; without one nothing speaks for it, and it
  // is skipped like any other non-candidate.
  if (names.content_only && matches.empty()) return std::optional<ClassifiedFile>();
  PrimaryChoice choice = choose_primary(names, matches, prefix);

  ClassifiedFile classified;
  classified.inspected_bytes = prefix.size();
  // The item must be assigned before decide_evidence runs, since that call appends to the item's
  // own evidence list and a later assignment would discard the texts. If it fails, the half-filled
  // item is dropped with this function's locals.
  classified.recovery_item = build_item(path, root, names, named, size, choice.primary);
  Inspection file{size, prefix};
  HOLVEN_TRY_ASSIGN(classified.recovery_item.confidence,
                    decide_evidence(env, opened.fd, names, file, matches, choice,
                                    classified.recovery_item.evidence));
  return std::optional<ClassifiedFile>(std::move(classified));
}

}  // namespace

std::optional<std::uint64_t> modified_unix_ms(const FileInfo& info) {
  // Guards the conversion to unsigned: -1 would otherwise become a huge time far in the future.
  // Zero, the epoch itself, is kept.
  if (info.modified_unix_ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.modified_unix_ms);
}

Outcome classify_candidate_file(Env& env, const std::string& path, const std::string& root) {
  return classify_candidate_file(env, CandidateFile{path, nullptr}, root);
}

Outcome classify_candidate_file(Env& env, const CandidateFile& file, const std::string& root) {
  HOLVEN_TRY_ASSIGN(FileInfo named, file.directory == nullptr
                                        ? env.stat_no_follow(file.path)
                                        : env.stat_at(*file.directory, platform::file_name(file.path)));
  // Only regular files are candidates: a FIFO, socket or device would hang
  // or never end a read.
  if (!named.is_regular()) return std::optional<ClassifiedFile>();
  NameFacts names = read_names(file.path);
  // The cheap way out for files no rule selects: they cost one metadata read and no open.
  if (names.candidates.empty() && !names.artifact && !names.content_only) return std::optional<ClassifiedFile>();
  return classify_opened(env, file, root, names, named);
}

}  // namespace holven::scan
