/*
 * Checks a decoded broker request field by field and stops at the first violation.
 * validate_request_envelope tests version, request id, token and expiry, then picks one operation
 * by its variant alternative. The operations other than Cancel go through validate_privileged_job
 * before their own options, so later steps can rely on a non-zero source capacity and a present
 * workspace identity. Text rules are layered: an inventory id is first a protocol identifier, and
 * a path passes the length and control-character tests before the POSIX or Windows rules. No state
 * is kept between calls.
 */
#include "app/privileged/protocol/validation.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "src/core/ascii.h"

namespace holven::protocol {
namespace {

constexpr std::size_t kInventoryIdBytes = 160;
constexpr std::size_t kFormatIdBytes = 64;
constexpr std::size_t kPathBytes = 4096;
constexpr std::size_t kDirectoryIdentityChars = 80;
constexpr std::size_t kFormatListItems = 1024;
constexpr std::uint64_t kSectorBytes = 512;

bool is_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// Steps whose violation has a kind of its own, such as an expired request or too many items, build
// it with ProtocolViolation::of instead.
Check fail(std::string_view field, std::string message) {
  return Err(ProtocolViolation::invalid_field(field, std::move(message)));
}

bool is_dot_piece(std::string_view piece) { return piece == "." || piece == ".."; }

// Expects text that starts with '/', which validate_broker_path has tested. Dropping that slash
// leaves the components: "/a/b" gives a and b, "/a/" gives a and an empty piece, and "/" alone
// gives one empty piece, so the root and a trailing separator fail in the same loop.
Check posix_path(std::string_view text, std::string_view field) {
  // A leading "//" would also fail below as an empty piece; testing it here gives it the
  // network-style message.
  if (text.starts_with("//") || text.find('\\') != std::string_view::npos) {
    return fail(field, "network-style and mixed-separator paths are not accepted");
  }
  std::vector<std::string_view> pieces = split_at(text.substr(1), '/');
  for (std::string_view piece : pieces) {
    if (piece.empty()) return fail(field, "filesystem roots and repeated or trailing separators are not accepted");
  }
  // A second pass, so that an empty piece anywhere is reported ahead of a dot piece: "/../a/" is
  // refused for its trailing separator.
  for (std::string_view piece : pieces) {
    if (is_dot_piece(piece)) return fail(field, "dot and parent-directory components are not accepted");
  }
  // split_at returns at least one piece, so index 0 exists. Whole components are compared:
  // "/dev/x" and "/private/dev/x" are refused, while "/devices/x" and "/private/x" pass.
  const std::string_view first = pieces[0];
  if (first == "dev" || first == "sys" || first == "proc" || (first == "private" && pieces.size() > 1 && pieces[1] == "dev")) {
    return fail(field, "device and kernel magic-link namespaces are not accepted");
  }
  return {};
}

// The backslash is required, so the drive-relative form "C:name" does not count. The size test
// comes first and keeps the three indexes in range.
bool starts_with_drive(std::string_view text) {
  return text.size() >= 3 && is_ascii_letter(text[0]) &&
         text[1] == ':' && text[2] == '\\';
}

// After the prefix step, `rest` begins at the drive letter in both accepted forms, so offsets 0 to
// 2 are always the drive and its backslash. The rules below then apply equally to "C:\a" and
// "\\?\C:\a".
Check windows_path(std::string_view text, std::string_view field) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  std::string_view rest = text;
  // Seven characters are the four of the verbatim prefix and the three of "C:\". A verbatim path
  // to something other than a drive, such as "\\?\UNC\host", takes neither branch and is refused.
  if (text.starts_with(kVerbatim) && text.size() >= 7 && starts_with_drive(text.substr(kVerbatim.size()))) {
    rest = text.substr(kVerbatim.size());
  } else if (!starts_with_drive(text)) {
    return fail(field, "must be an absolute local POSIX path or local drive-letter Windows path");
  }
  constexpr std::string_view kMixed = "mixed separators, alternate data streams, and device namespaces are not accepted";
  if (rest.find('/') != std::string_view::npos) return fail(field, std::string(kMixed));
  // Exactly "C:\". Without this step the split below would give one empty piece and report a
  // trailing separator instead.
  if (rest.size() == 3) return fail(field, "a drive root alone is not an accepted workspace or destination");
  // The search starts at 3 to pass over the drive's own colon; a later one, as in "C:\a:b", would
  // name an alternate data stream.
  if (rest.find(':', 3) != std::string_view::npos) return fail(field, std::string(kMixed));
  std::vector<std::string_view> pieces = split_at(rest.substr(3), '\\');
  for (std::string_view piece : pieces) {
    if (piece.empty()) return fail(field, "repeated or trailing separators are not accepted");
  }
  for (std::string_view piece : pieces) {
    if (is_dot_piece(piece)) return fail(field, "dot and parent-directory components are not accepted");
  }
  for (std::string_view piece : pieces) {
    // back() needs a non-empty piece, which the first loop guarantees. Ordinary Windows path
    // handling strips trailing dots and spaces, so "a." and "a" could mean one file in one form
    // and two in the verbatim form.
    if (piece.back() == ' ' || piece.back() == '.' || piece.find_first_of("\"*<>?|") != std::string_view::npos) {
      return fail(field, "Windows path components cannot use ambiguous verbatim-only names");
    }
  }
  for (std::string_view piece : pieces) {
    if (has_reserved_device_name(piece)) return fail(field, "Windows reserved device-name components are not accepted");
  }
  return {};
}

// The five steps shared by the workspace and destination snapshots; the
// destination reports every step under its own single path.
Check identity_steps(const PrivilegedWorkspaceIdentity& identity, std::optional<std::string_view> single_field) {
  // Chooses the reported field only: the step's own path for a workspace, the caller's single path
  // when one is given.
  auto path = [&](std::string_view own) { return single_field ? *single_field : own; };
  HOLVEN_TRY(validate_broker_path(identity.canonical_path, path("operation.job.workspaceIdentity.canonicalPath")));
  const std::string& dir = identity.directory_identity;
  // The loop runs over the whole text and can only turn the flag off, so a failed length test
  // stays failed. Hexadecimal digits of either case and colons are allowed.
  bool dir_ok = !dir.empty() && dir.size() <= kDirectoryIdentityChars;
  for (char c : dir) dir_ok = dir_ok && (is_hex_digit(c) || c == ':');
  if (!dir_ok) {
    return fail(path("operation.job.workspaceIdentity.directoryIdentity"), "the workspace directory identity is invalid");
  }
  HOLVEN_TRY(validate_lowercase_digest(identity.media_identity, path("operation.job.workspaceIdentity.mediaIdentity")));
  if (identity.media_capacity_bytes == 0 || identity.volume_capacity_bytes == 0) {
    return fail(path("operation.job.workspaceIdentity"), "workspace media capacities must be greater than zero");
  }
  return validate_canonical_uuid(identity.volume_uuid, path("operation.job.workspaceIdentity.volumeUuid"));
}

Check validate_token(std::string_view token) {
  bool hex = token.size() == 64;
  for (char c : token) hex = hex && is_hex_digit(c);
  if (!hex) return fail("auth.tokenHex", "the authorization token must encode exactly 256 bits as 64 hexadecimal characters");
  // The length test above has returned for any other size, so token[0] exists. Finding no
  // character that differs from the first means all 64 are equal, as in a row of zeros.
  if (token.find_first_not_of(token[0]) == std::string_view::npos) {
    return fail("auth.tokenHex", "the authorization token cannot be a repeated placeholder value");
  }
  return {};
}

// The bounds are open below and closed above: with now_ms 1000, an expiry of 1000 is expired, 1001
// to 1801000 pass, and 1801001 is too far ahead.
Check validate_expiry(std::uint64_t expires_at, std::uint64_t now_ms) {
  if (expires_at <= now_ms) {
    return Err(ProtocolViolation::of(ProtocolViolationKind::RequestExpired, "expiresAtUnixMs",
                                     "the privileged request has expired"));
  }
  // The values are unsigned, so this subtraction depends on the test above; with an expiry in the
  // past it would wrap to a huge number.
  if (expires_at - now_ms > kMaxRequestLifetimeMs) {
    return Err(ProtocolViolation::of(ProtocolViolationKind::ExpiryTooFar, "expiresAtUnixMs",
                                     "the privileged request expiry cannot be more than " +
                                         std::to_string(kMaxRequestLifetimeMs) + " milliseconds in the future"));
  }
  return {};
}

Check validate_acquire_image(const BrokerOperation::AcquireImage& op) {
  HOLVEN_TRY(validate_privileged_job(op.job));
  HOLVEN_TRY(validate_broker_path(op.destination_root, "operation.destinationRoot"));
  HOLVEN_TRY(validate_destination_identity(op.destination_identity));
  // validate_privileged_job has already refused a zero bound.
  const std::uint64_t bound = op.job.source_identity.capacity_bytes;
  const std::uint64_t capacity = op.source_capacity_bytes;
  // With a bound of 1000448 (1954 sectors), a logical volume may ask for 512000 bytes, but a
  // physical device must ask for exactly 1000448. A physical device whose bound is not a multiple
  // of 512 cannot pass, since equality and alignment then exclude each other.
  if (capacity == 0 || capacity % kSectorBytes != 0 || capacity > bound ||
      (op.job.source_kind == BrokerSourceKind::PhysicalDevice && capacity != bound)) {
    return fail("operation.sourceCapacityBytes",
                "the acquisition capacity must be positive, sector aligned, and within the bound source medium");
  }
  bool ascii = !op.artifact_identity.empty() && op.artifact_identity.size() <= kProtocolIdentifierBytes;
  // The cast matters where char is signed: a byte of 0x80 or more would be negative there and pass
  // the comparison.
  for (char c : op.artifact_identity) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return fail("operation.artifactIdentity", "the acquisition image identity is invalid");
  HOLVEN_TRY(validate_lowercase_digest(op.source_fingerprint, "operation.sourceFingerprint"));
  if (op.acknowledge_unknown_encryption_whole_media_carve && op.job.source_kind != BrokerSourceKind::PhysicalDevice) {
    return fail("operation.acknowledgeUnknownEncryptionWholeMediaCarve",
                "unknown-encryption consent applies only to physical whole-media acquisition");
  }
  return {};
}

Check validate_photorec_scan(const BrokerOperation::PhotoRecScan& op) {
  HOLVEN_TRY(validate_privileged_job(op.job));
  const bool physical = op.job.source_kind == BrokerSourceKind::PhysicalDevice;
  const bool whole_media = op.scan_scope == BrokerScanScope::WholeMedia;
  // Refuses a mismatch in either direction: wholeMedia on a logical volume, and a volume scope on
  // a physical device. Past this point the two flags are equal.
  if (whole_media != physical) {
    return fail("operation.scanScope",
                "wholeMedia is valid only for a physicalDevice source; wholeVolume and deletedSpace are valid only "
                "for a logicalVolume source");
  }
  if (op.acknowledge_unknown_encryption_whole_media_carve && !(whole_media && physical)) {
    return fail("operation.acknowledgeUnknownEncryptionWholeMediaCarve",
                "unknown-encryption consent is valid only for a wholeMedia scan of an explicitly selected "
                "physicalDevice");
  }
  HOLVEN_TRY(validate_broker_path(op.destination_root, "operation.destinationRoot"));
  HOLVEN_TRY(validate_destination_identity(op.destination_identity));
  return validate_format_selection(op.format_selection);
}

Check validate_testdisk_undelete(const BrokerOperation::TestDiskUndelete& op) {
  HOLVEN_TRY(validate_privileged_job(op.job));
  HOLVEN_TRY(validate_protocol_identifier(op.analysis_id, kProtocolIdentifierBytes, false, "operation.analysisId"));
  HOLVEN_TRY(validate_protocol_identifier(op.candidate_id, kProtocolIdentifierBytes, false, "operation.candidateId"));
  // Only the digest's form is tested here; it is not compared with the source.
  HOLVEN_TRY(validate_lowercase_digest(op.expected_source_sample_sha256, "operation.expectedSourceSampleSha256"));
  HOLVEN_TRY(validate_broker_path(op.destination_root, "operation.destinationRoot"));
  return validate_destination_identity(op.destination_identity);
}

}  // namespace

ProtocolViolation unsupported_version(std::uint16_t version) {
  return ProtocolViolation::of(ProtocolViolationKind::UnsupportedVersion, "protocolVersion",
                               "unsupported privileged-broker protocol version " + std::to_string(version) +
                                   "; expected " + std::to_string(kBrokerProtocolVersion));
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// C1 controls need two bytes to recognise, because 0x80 to 0x9F are also ordinary continuation
// bytes: U+00C0 is C3 80 and passes, U+0085 is C2 85 and is refused. A C2 as the last byte has no
// successor to look at.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Returns at least one piece, even for empty text, and callers index the first without a test. The
// pieces are views into the caller's characters, so those must outlive the result.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = text.find(separator);
    // Without a further separator `at` is npos, and substr then takes all that remains as the last
    // piece.
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// The empty test must come first, since front() and back() need a character. "job-1.2" passes,
// ".job" fails at its first character, and "a..b" passes the character list but fails the
// double-dot step.
Check validate_protocol_identifier(std::string_view text, std::size_t max_bytes, bool allow_colon,
                                   std::string_view field) {
  if (text.empty() || text.size() > max_bytes) {
    return fail(field, "must contain between 1 and " + std::to_string(max_bytes) + " bytes");
  }
  if (!is_alnum(text.front()) || !is_alnum(text.back())) {
    return fail(field, "must begin and end with an ASCII letter or number");
  }
  for (char c : text) {
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_' && !(allow_colon && c == ':')) {
      return fail(field, "contains characters outside the identifier allowlist");
    }
  }
  if (text.find("..") != std::string_view::npos) {
    return fail(field, "cannot contain a traversal-like double-dot sequence");
  }
  return {};
}

Check validate_inventory_id(std::string_view text, std::string_view field) {
  HOLVEN_TRY(validate_protocol_identifier(text, kInventoryIdBytes, true, field));
  std::string_view rest;
  if (text.starts_with("macos:")) {
    rest = text.substr(6);
  } else if (text.starts_with("windows:")) {
    rest = text.substr(8);
  } else {
    return fail(field, "source identifiers must be opaque macOS or Windows inventory IDs");
  }
  // "macos:" alone has already failed the identifier rule, because it ends in a colon. This step
  // catches a bad first character after the prefix, as in "macos:-disk2".
  if (rest.empty() || !is_alnum(rest.front())) {
    return fail(field, "the opaque source identifier has an invalid platform component");
  }
  return {};
}

// Uppercase is refused here, unlike in the token and the UUIDs, so each digest has a single
// accepted spelling.
Check validate_lowercase_digest(std::string_view text, std::string_view field) {
  bool ok = text.size() == 64;
  for (char c : text) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return fail(field, "must be a 32-byte digest encoded as 64 lowercase hexadecimal characters");
  return {};
}

Check validate_canonical_uuid(std::string_view text, std::string_view field) {
  bool ok = text.size() == 36;
  // The 36 characters are 32 digits and 4 hyphens. `ok` in the loop condition skips the loop for a
  // wrong length and ends it at the first bad character.
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    ok = hyphen_place ? text[i] == '-' : is_hex_digit(text[i]);
  }
  if (!ok) return fail(field, "must be a canonical hyphenated UUID");
  return {};
}

Check validate_broker_path(std::string_view text, std::string_view field) {
  if (text.empty() || text.size() > kPathBytes) {
    return fail(field, "must contain between 1 and " + std::to_string(kPathBytes) + " UTF-8 bytes");
  }
  if (has_control_character(text)) return fail(field, "cannot contain NUL or control characters");
  if (text.front() == '/') return posix_path(text, field);
  return windows_path(text, field);
}

// Only the part before the first dot counts, and the whole text if there is none: "com1.tar.gz"
// becomes "COM1" and is reserved, while "COM10" has five characters and "COM0" is outside 1 to 9.
bool has_reserved_device_name(std::string_view component) {
  const std::string stem = ascii_upper(component.substr(0, component.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// The source kind is not judged here; the acquisition and scan checks compare it with their own
// options.
Check validate_privileged_job(const PrivilegedJob& job) {
  HOLVEN_TRY(validate_protocol_identifier(job.job_id, kProtocolIdentifierBytes, false, "operation.job.jobId"));
  HOLVEN_TRY(validate_inventory_id(job.source_id, "operation.job.sourceId"));
  const PrivilegedSourceIdentity& source = job.source_identity;
  HOLVEN_TRY(validate_inventory_id(source.backing_device_id, "operation.job.sourceIdentity.backingDeviceId"));
  if (source.capacity_bytes == 0) {
    return fail("operation.job.sourceIdentity.capacityBytes", "the captured source capacity must be greater than zero");
  }
  HOLVEN_TRY(validate_lowercase_digest(source.media_identity, "operation.job.sourceIdentity.mediaIdentity"));
  // An absent volume UUID is accepted; a present one must be well formed.
  if (source.volume_uuid) {
    HOLVEN_TRY(validate_canonical_uuid(*source.volume_uuid, "operation.job.sourceIdentity.volumeUuid"));
  }
  HOLVEN_TRY(validate_broker_path(job.workspace_root, "operation.job.workspaceRoot"));
  // The field is optional in the record but required here, and it must be tested before the
  // dereference below.
  if (!job.workspace_identity) {
    return fail("operation.job.workspaceIdentity", "the privileged workspace identity snapshot is required");
  }
  return validate_workspace_identity(*job.workspace_identity);
}

Check validate_workspace_identity(const PrivilegedWorkspaceIdentity& identity) {
  return identity_steps(identity, std::nullopt);
}

// The steps and their messages are those of the workspace, so a bad directory identity is reported
// in workspace wording under the destination's field.
Check validate_destination_identity(const std::optional<PrivilegedWorkspaceIdentity>& identity) {
  constexpr std::string_view kField = "operation.destinationIdentity";
  if (!identity) return fail(kField, "the recovery destination identity snapshot is required");
  return identity_steps(*identity, kField);
}

Check validate_format_selection(const PhotoRecFormatSelection& selection) {
  const auto* list = std::get_if<PhotoRecFormatSelection::Explicit>(&selection.value);
  // Any other alternative of the selection carries no list, so there is nothing to check.
  if (list == nullptr) return {};
  constexpr std::string_view kField = "operation.formatSelection.formatIds";
  if (list->format_ids.empty()) return fail(kField, "an explicit format selection cannot be empty");
  if (list->format_ids.size() > kFormatListItems) {
    return Err(ProtocolViolation::of(ProtocolViolationKind::TooManyItems, std::string(kField),
                                     "cannot contain more than " + std::to_string(kFormatListItems) + " items"));
  }
  // The set holds views, not copies; the strings belong to `selection` and stay unchanged for the
  // whole call.
  std::unordered_set<std::string_view> seen;
  seen.reserve(list->format_ids.size());
  for (const std::string& id : list->format_ids) {
    HOLVEN_TRY(validate_protocol_identifier(id, kFormatIdBytes, false, "operation.formatSelection.formatIds[]"));
    // insert reports false for an id already present. Comparison is by exact bytes, so "jpg" twice
    // is refused but "jpg" and "JPG" are two ids.
    if (!seen.insert(id).second) return fail(kField, "format identifiers must be unique");
  }
  return {};
}

Check validate_request_envelope(const BrokerRequestEnvelope& envelope, std::uint64_t now_ms) {
  if (envelope.protocol_version != kBrokerProtocolVersion) return Err(unsupported_version(envelope.protocol_version));
  HOLVEN_TRY(validate_protocol_identifier(envelope.request_id, kProtocolIdentifierBytes, false, "requestId"));
  HOLVEN_TRY(validate_token(envelope.auth.token_hex));
  HOLVEN_TRY(validate_expiry(envelope.expires_at_unix_ms, now_ms));
  const auto& op = envelope.operation.value;
  if (const auto* acquire = std::get_if<BrokerOperation::AcquireImage>(&op)) return validate_acquire_image(*acquire);
  if (const auto* scan = std::get_if<BrokerOperation::PhotoRecScan>(&op)) return validate_photorec_scan(*scan);
  if (const auto* analyze = std::get_if<BrokerOperation::TestDiskAnalyze>(&op)) {
    // Of this operation, only the shared job is checked.
    return validate_privileged_job(analyze->job);
  }
  if (const auto* undelete = std::get_if<BrokerOperation::TestDiskUndelete>(&op)) {
    return validate_testdisk_undelete(*undelete);
  }
  // Reached only when none of the four kinds above matched. std::get throws if the value is not a
  // Cancel, so a new operation kind needs its own branch before this line.
  return validate_protocol_identifier(std::get<BrokerOperation::Cancel>(op).target_job_id, kProtocolIdentifierBytes, false,
                                      "operation.targetJobId");
}

}  // namespace holven::protocol
