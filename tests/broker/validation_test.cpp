/*
 * Checks the rules applied to a request after it has been decoded, each with its exact field path
 * and message. The first tests call single rules with the placeholder field name "f"; the later
 * ones break a valid fixture and mostly run the whole envelope through outcome_at at the fixed
 * time fx::kNow. Validation reports one violation, the first it meets, so rows that break several
 * fields pin the order of the checks. An empty expected text means that the value is accepted, and
 * accepted and refused values often stand next to each other to mark a limit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/privileged/protocol/validation.h"
#include "src/core/ascii.h"
#include "tests/broker/fixtures.h"

namespace holven::protocol {
namespace {

namespace fx = fixtures;

// "" when the check passes, else the violation's text form.
std::string outcome(const Check& check) { return check.ok() ? std::string() : check.error().text(); }

// Using a fixed clock keeps the result independent of the day the test runs; the fixture's expiry
// has to lie within the allowed window after it.
std::string outcome_at(const BrokerRequestEnvelope& envelope, std::uint64_t now = fx::kNow) {
  return outcome(validate_request_envelope(envelope, now));
}

// One input and its outcome, for rules that take a single text.
struct TextRow {
  std::string text;
  std::string expected;  // "" passes
};

// The checks answer in a fixed order: length, then the first and last character, then the allowed
// characters, then double dots.
TEST(BrokerValidation, IdentifierRule) {
  // Each refused row satisfies the checks that come before the one it aims at: "a b" begins and
  // ends with letters and so reaches the character check, and "a..b" uses only allowed characters
  // and so reaches the double-dot check. Dots that are not adjacent pass, as in "a.-_.b". The
  // accented literal is split before its final b because b is a hex digit and would otherwise be
  // taken into the escape.
  const TextRow rows[] = {
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "f: must contain between 1 and 128 bytes"},
      {"", "f: must contain between 1 and 128 bytes"},
      {"-abc", "f: must begin and end with an ASCII letter or number"},
      {"abc-", "f: must begin and end with an ASCII letter or number"},
      {"a b", "f: contains characters outside the identifier allowlist"},
      {"a:b", "f: contains characters outside the identifier allowlist"},
      {"a\xc3\xa9" "b", "f: contains characters outside the identifier allowlist"},
      {"a..b", "f: cannot contain a traversal-like double-dot sequence"},
      {"a.-_.b", ""},
  };
  for (const TextRow& row : rows) {
    // The limit of 128 is an argument, and other identifiers use another one; format ids stop at
    // 64 bytes. The false refuses the colon.
    EXPECT_EQ(outcome(validate_protocol_identifier(row.text, 128, false, "f")), row.expected) << row.text;
  }
  // The same text was refused in the table above; only the third argument has changed, and it
  // admits the colon.
  EXPECT_EQ(outcome(validate_protocol_identifier("a:b", 128, true, "f")), "");
}

// An inventory id needs the lowercase prefix macos: or windows: and then a component that does not
// begin with punctuation.
TEST(BrokerValidation, InventoryIdRule) {
  // The length includes the prefix: 8 bytes of "windows:" and 153 letters make 161, one more than
  // the limit of 160. "mac1" shows that the beginning of a platform name is not enough.
  const TextRow rows[] = {
      {"windows:volume:0123456789abcdef0123456789abcdef", ""},
      {"macos:device:1", ""},
      {"windows:-volume", "f: the opaque source identifier has an invalid platform component"},
      {"windows:.x", "f: the opaque source identifier has an invalid platform component"},
      {"linux:volume:1", "f: source identifiers must be opaque macOS or Windows inventory IDs"},
      {"Windows:volume:1", "f: source identifiers must be opaque macOS or Windows inventory IDs"},
      {"mac1", "f: source identifiers must be opaque macOS or Windows inventory IDs"},
      {"windows:" + std::string(153, 'a'), "f: must contain between 1 and 160 bytes"},
      {"windows:a..b", "f: cannot contain a traversal-like double-dot sequence"},
  };
  for (const TextRow& row : rows) EXPECT_EQ(outcome(validate_inventory_id(row.text, "f")), row.expected) << row.text;
}

// The two rules treat case differently: a digest must be lowercase, while a UUID may be written in
// either case.
TEST(BrokerValidation, DigestAndUuidRules) {
  const std::string digest_message = "f: must be a 32-byte digest encoded as 64 lowercase hexadecimal characters";
  // One character less, one more, an upper-case digit and a letter past f all give the same
  // message, so it does not tell which part of the rule failed.
  const TextRow digests[] = {
      {std::string(64, 'a'), ""},
      {std::string(63, 'a'), digest_message},
      {std::string(65, 'a'), digest_message},
      {std::string(63, 'a') + "A", digest_message},
      {std::string(63, 'a') + "g", digest_message},
  };
  for (const TextRow& row : digests) {
    EXPECT_EQ(outcome(validate_lowercase_digest(row.text, "f")), row.expected) << row.text;
  }
  const std::string uuid_message = "f: must be a canonical hyphenated UUID";
  // The third row is still 36 characters long but lacks the first hyphen and has a digit too many
  // at the end, so it tests the hyphen positions and not the length. The last row has the right
  // layout with a g among the hex digits.
  const TextRow uuids[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", ""},
      {"0f8fad5bd9cb-469f-a165-70867728950e0", uuid_message},
      {"0f8fad5b-d9cb-469f-a165-70867728950", uuid_message},
      {"{0f8fad5b-d9cb-469f-a165-70867728950}", uuid_message},
      {"0f8fad5g-d9cb-469f-a165-70867728950e", uuid_message},
  };
  for (const TextRow& row : uuids) EXPECT_EQ(outcome(validate_canonical_uuid(row.text, "f")), row.expected) << row.text;
}

TEST(BrokerValidation, PathRuleTakesBothPathForms) {
  const std::string kRoots = "f: filesystem roots and repeated or trailing separators are not accepted";
  const std::string kDots = "f: dot and parent-directory components are not accepted";
  // Covers /dev, /sys and /proc, the directory itself as well as what lies below it, and also
  // /private/dev. Other paths under /private pass.
  const std::string kNamespace = "f: device and kernel magic-link namespaces are not accepted";
  // For POSIX paths only: a double slash at the very start counts as a network path, while one
  // further inside falls under the separator message above.
  const std::string kNetwork = "f: network-style and mixed-separator paths are not accepted";
  // The fallback for text that fits neither form. It also takes drive letters without a backslash
  // after the colon, such as C:/data and D:data, and \\server\share.
  const std::string kNotAbsolute = "f: must be an absolute local POSIX path or local drive-letter Windows path";
  // Applies once a path counts as a Windows path: a second colon, as in x:y, or a forward slash
  // behind the drive.
  const std::string kMixed = "f: mixed separators, alternate data streams, and device namespaces are not accepted";
  const std::string kDriveRoot = "f: a drive root alone is not an accepted workspace or destination";
  const std::string kRepeated = "f: repeated or trailing separators are not accepted";
  // Names that end in a dot or a space, or contain a character such as the question mark.
  const std::string kAmbiguous = "f: Windows path components cannot use ambiguous verbatim-only names";
  // Matches the name before the extension and in either case, so con.txt and Nul are refused,
  // while COM0, COM10 and console are ordinary names.
  const std::string kReserved = "f: Windows reserved device-name components are not accepted";
  // The length counts bytes, slash included: a slash and 4095 letters reach the limit of 4096. The
  // row with an embedded NUL passes its size explicitly, since a plain literal would end at the
  // NUL and leave the acceptable path /a. The bytes c2 85 are the control character U+0085 in
  // UTF-8, so control characters beyond ASCII are refused too, while an accented letter passes.
  const TextRow rows[] = {
      {"/srv/work", ""},
      {"/home/dev", ""},
      {"/", kRoots},
      {"/data/", kRoots},
      {"/data//x", kRoots},
      {"/data/./x", kDots},
      {"/data/..", kDots},
      {"/dev/disk2", kNamespace},
      {"/sys", kNamespace},
      {"/proc/self/root", kNamespace},
      {"/private/dev/x", kNamespace},
      {"/private/x", ""},
      {"//srv/share", kNetwork},
      {"/srv\\share", kNetwork},
      {"", "f: must contain between 1 and 4096 UTF-8 bytes"},
      {"/a\tb", "f: cannot contain NUL or control characters"},
      {std::string("/a\0b", 4), "f: cannot contain NUL or control characters"},
      {"/a\xc2\x85" "b", "f: cannot contain NUL or control characters"},
      {"/caf\xc3\xa9", ""},
      {"C:\\", kDriveRoot},
      {"\\\\?\\C:\\", kDriveRoot},
      {"\\\\?\\D:\\jobs", ""},
      {"C:\\jobs", ""},
      {"C:\\jobs\\", kRepeated},
      {"C:\\jobs\\\\x", kRepeated},
      {"C:\\jobs\\..\\x", kDots},
      {"C:\\jobs\\con.txt", kReserved},
      {"C:\\jobs\\LPT1", kReserved},
      {"C:\\jobs\\Nul", kReserved},
      {"C:\\jobs\\COM0", ""},
      {"C:\\jobs\\COM10", ""},
      {"C:\\jobs\\console", ""},
      {"C:\\jobs\\a.", kAmbiguous},
      {"C:\\jobs\\a ", kAmbiguous},
      {"C:\\jobs\\a?b", kAmbiguous},
      {"C:\\jobs\\x:y", kMixed},
      {"C:\\jobs/x", kMixed},
      {"C:/data", kNotAbsolute},
      {"D:data", kNotAbsolute},
      {"C:", kNotAbsolute},
      {"\\\\server\\share", kNotAbsolute},
      {"\\\\?\\C:", kNotAbsolute},
      {"relative/path", kNotAbsolute},
      {"/" + std::string(4095, 'a'), ""},
      {"/" + std::string(4096, 'a'), "f: must contain between 1 and 4096 UTF-8 bytes"},
  };
  for (const TextRow& row : rows) EXPECT_EQ(outcome(validate_broker_path(row.text, "f")), row.expected) << row.text;
}

// Fixes the order of the envelope's own checks, which is version, request id, token and then
// expiry, together with the kind of violation each one reports.
TEST(BrokerValidation, EnvelopeOrderVersionRequestIdTokenExpiry) {
  struct Row {
    std::string name;
    // Receives a fresh valid envelope and breaks it. std::function lets lambdas of different types
    // share one array.
    std::function<void(BrokerRequestEnvelope&)> change;
    std::string expected;
    // Most rows break an ordinary field, so only version and expiry rows have to name another
    // kind. It is not looked at when the envelope is accepted.
    ProtocolViolationKind kind = ProtocolViolationKind::InvalidField;
  };
  const std::string kTokenForm =
      "auth.tokenHex: the authorization token must encode exactly 256 bits as 64 hexadecimal characters";
  // An expiry is accepted when it is later than now and at most now + 1800000 milliseconds, which
  // is 30 minutes; now itself has already expired. UINT64_MAX has to be reported as too far and
  // must not wrap around to a small value. The version 5 row breaks the request id and token as
  // well, yet only the version is reported. Upper-case hex is fine in the token, unlike in
  // digests, but 64 equal digits are refused although their form is right.
  const Row rows[] = {
      {"valid", [](auto&) {}, ""},
      {"version 5 hides everything else",
       [](auto& e) { e.protocol_version = 5; e.request_id = "-"; e.auth.token_hex = "x"; },
       "protocolVersion: unsupported privileged-broker protocol version 5; expected 6",
       ProtocolViolationKind::UnsupportedVersion},
      {"version 7", [](auto& e) { e.protocol_version = 7; },
       "protocolVersion: unsupported privileged-broker protocol version 7; expected 6",
       ProtocolViolationKind::UnsupportedVersion},
      {"request id before token", [](auto& e) { e.request_id = "request:1"; e.auth.token_hex = "x"; },
       "requestId: contains characters outside the identifier allowlist"},
      {"token 63", [](auto& e) { e.auth.token_hex.pop_back(); }, kTokenForm},
      {"token 65", [](auto& e) { e.auth.token_hex += "a"; }, kTokenForm},
      {"token g", [](auto& e) { e.auth.token_hex[10] = 'g'; }, kTokenForm},
      {"token upper case", [](auto& e) { e.auth.token_hex = ascii_upper(e.auth.token_hex); }, ""},
      {"token placeholder", [](auto& e) { e.auth.token_hex = std::string(64, '0'); },
       "auth.tokenHex: the authorization token cannot be a repeated placeholder value"},
      {"expiry at now", [](auto& e) { e.expires_at_unix_ms = fx::kNow; },
       "expiresAtUnixMs: the privileged request has expired", ProtocolViolationKind::RequestExpired},
      {"expiry before now", [](auto& e) { e.expires_at_unix_ms = 0; },
       "expiresAtUnixMs: the privileged request has expired", ProtocolViolationKind::RequestExpired},
      {"expiry now + 1", [](auto& e) { e.expires_at_unix_ms = fx::kNow + 1; }, ""},
      {"expiry now + limit", [](auto& e) { e.expires_at_unix_ms = fx::kNow + 1'800'000; }, ""},
      {"expiry now + limit + 1", [](auto& e) { e.expires_at_unix_ms = fx::kNow + 1'800'001; },
       "expiresAtUnixMs: the privileged request expiry cannot be more than 1800000 milliseconds in the future",
       ProtocolViolationKind::ExpiryTooFar},
      {"expiry far", [](auto& e) { e.expires_at_unix_ms = UINT64_MAX; },
       "expiresAtUnixMs: the privileged request expiry cannot be more than 1800000 milliseconds in the future",
       ProtocolViolationKind::ExpiryTooFar},
  };
  for (const Row& row : rows) {
    // Each row starts from a new fixture, so one row's damage cannot hide the violation the next
    // one expects.
    BrokerRequestEnvelope e = fx::request();
    row.change(e);
    // Calls the validator directly instead of outcome_at, because the kind of the violation is
    // compared as well as its text.
    const Check check = validate_request_envelope(e, fx::kNow);
    EXPECT_EQ(outcome(check), row.expected) << row.name;
    // Only a failed check has an error to ask for its kind.
    if (!check.ok()) {
      EXPECT_EQ(check.error().kind, row.kind) << row.name;
    }
  }
}

// Goes through the job, its source identity, the workspace snapshot and the destination, with one
// broken member per row apart from the row that shows the job id being checked before the source
// id.
TEST(BrokerValidation, JobAndSnapshotRulesInOrder) {
  using Op = BrokerOperation::AcquireImage;
  struct Row {
    std::string name;
    // Changes the operation, not the envelope. Rows that write through workspace_identity or
    // destination_identity rely on the fixture having filled both snapshots.
    std::function<void(Op&)> change;
    std::string expected;
  };
  // The value "windows:-" ends in a hyphen, so the rule on the first and last character answers
  // before the one on the platform component. Snapshots are optional to the reader but required
  // here. A zero media or volume capacity is reported on the snapshot as a whole, and a bad
  // destination path on destinationIdentity, whereas a bad workspace path names canonicalPath.
  const Row rows[] = {
      {"job id", [](Op& o) { o.job.job_id = ""; }, "operation.job.jobId: must contain between 1 and 128 bytes"},
      {"job id before source id", [](Op& o) { o.job.job_id = "a:b"; o.job.source_id = "x"; },
       "operation.job.jobId: contains characters outside the identifier allowlist"},
      {"source id", [](Op& o) { o.job.source_id = "linux:volume:1"; },
       "operation.job.sourceId: source identifiers must be opaque macOS or Windows inventory IDs"},
      {"backing device", [](Op& o) { o.job.source_identity.backing_device_id = "windows:-"; },
       "operation.job.sourceIdentity.backingDeviceId: must begin and end with an ASCII letter or number"},
      {"capacity", [](Op& o) { o.job.source_identity.capacity_bytes = 0; },
       "operation.job.sourceIdentity.capacityBytes: the captured source capacity must be greater than zero"},
      {"media identity", [](Op& o) { o.job.source_identity.media_identity = "AB"; },
       "operation.job.sourceIdentity.mediaIdentity: must be a 32-byte digest encoded as 64 lowercase hexadecimal "
       "characters"},
      {"volume uuid", [](Op& o) { o.job.source_identity.volume_uuid = "x"; },
       "operation.job.sourceIdentity.volumeUuid: must be a canonical hyphenated UUID"},
      {"no volume uuid", [](Op& o) { o.job.source_identity.volume_uuid.reset(); }, ""},
      {"workspace root", [](Op& o) { o.job.workspace_root = "/dev/sda"; },
       "operation.job.workspaceRoot: device and kernel magic-link namespaces are not accepted"},
      {"no workspace snapshot", [](Op& o) { o.job.workspace_identity.reset(); },
       "operation.job.workspaceIdentity: the privileged workspace identity snapshot is required"},
      {"workspace path", [](Op& o) { o.job.workspace_identity->canonical_path = "/"; },
       "operation.job.workspaceIdentity.canonicalPath: filesystem roots and repeated or trailing separators are "
       "not accepted"},
      {"workspace media", [](Op& o) { o.job.workspace_identity->media_identity = ""; },
       "operation.job.workspaceIdentity.mediaIdentity: must be a 32-byte digest encoded as 64 lowercase "
       "hexadecimal characters"},
      {"workspace capacity", [](Op& o) { o.job.workspace_identity->volume_capacity_bytes = 0; },
       "operation.job.workspaceIdentity: workspace media capacities must be greater than zero"},
      {"workspace uuid", [](Op& o) { o.job.workspace_identity->volume_uuid = ""; },
       "operation.job.workspaceIdentity.volumeUuid: must be a canonical hyphenated UUID"},
      {"destination root", [](Op& o) { o.destination_root = "C:\\"; },
       "operation.destinationRoot: a drive root alone is not an accepted workspace or destination"},
      {"no destination snapshot", [](Op& o) { o.destination_identity.reset(); },
       "operation.destinationIdentity: the recovery destination identity snapshot is required"},
      {"destination capacity", [](Op& o) { o.destination_identity->media_capacity_bytes = 0; },
       "operation.destinationIdentity: workspace media capacities must be greater than zero"},
      {"destination path", [](Op& o) { o.destination_identity->canonical_path = "rel"; },
       "operation.destinationIdentity: must be an absolute local POSIX path or local drive-letter Windows path"},
  };
  for (const Row& row : rows) {
    // The fixture is rebuilt for every row, since the changes clear snapshots that later rows
    // need.
    Op op = fx::acquire();
    row.change(op);
    EXPECT_EQ(outcome_at(fx::request(BrokerOperation{op})), row.expected) << row.name;
  }
}

// The identity is a short text of hex digits in either case that may contain colons. The colon is
// not required: a run of 80 digits passes, and 81 is one too many.
TEST(BrokerValidation, DirectoryIdentityForms) {
  // The full path from operation down appears although the test passes in a bare snapshot, so the
  // rule itself supplies the path.
  const std::string kInvalid = "operation.job.workspaceIdentity.directoryIdentity: the workspace directory identity is invalid";
  const TextRow rows[] = {
      {"0000fd01:0000000000012345", ""},
      {"0000FD01:00000000000ABCDE", ""},
      {std::string(80, '1'), ""},
      {std::string(81, '1'), kInvalid},
      {"", kInvalid},
      {"0000fd01-0000000000012345", kInvalid},
      {"windows:fd01:3039", kInvalid},
  };
  for (const TextRow& row : rows) {
    // The rest of the snapshot stays valid, so an accepted row also shows that the other members
    // pass.
    PrivilegedWorkspaceIdentity identity = fx::directory("/srv/work");
    identity.directory_identity = row.text;
    EXPECT_EQ(outcome(validate_workspace_identity(identity)), row.expected) << row.text;
  }
}

// The capacity rule depends on the kind of source: a volume may be acquired in part, a physical
// device only as a whole.
TEST(BrokerValidation, AcquisitionCapacityArtifactAndConsent) {
  using Kind = BrokerSourceKind;
  const std::string kCapacity =
      "operation.sourceCapacityBytes: the acquisition capacity must be positive, sector aligned, and within the "
      "bound source medium";
  const std::string kConsent =
      "operation.acknowledgeUnknownEncryptionWholeMediaCarve: unknown-encryption consent applies only to physical "
      "whole-media acquisition";
  struct Row {
    Kind kind;
    std::uint64_t capacity;
    bool consent;
    std::string artifact;
    std::string expected;
  };
  // An artifact id in the fixture's form, used in every row that is not about the artifact itself.
  const std::string artifact = "windows:fd01:3039";
  // The bound medium holds 1048576 bytes. For a volume 512 is enough, 1000 is not a multiple of
  // 512, and 1049088 is aligned but one sector too large. For a device even 1048064, one sector
  // short, is refused. Consent passes only with a physical device. An artifact id is refused when
  // it is empty, has 129 bytes or contains bytes outside ASCII.
  const Row rows[] = {
      {Kind::LogicalVolume, 1'048'576, false, artifact, ""},
      {Kind::LogicalVolume, 512, false, artifact, ""},
      {Kind::LogicalVolume, 0, false, artifact, kCapacity},
      {Kind::LogicalVolume, 1000, false, artifact, kCapacity},
      {Kind::LogicalVolume, 1'049'088, false, artifact, kCapacity},
      {Kind::PhysicalDevice, 1'048'576, false, artifact, ""},
      {Kind::PhysicalDevice, 1'048'064, false, artifact, kCapacity},
      {Kind::PhysicalDevice, 1'048'576, true, artifact, ""},
      {Kind::LogicalVolume, 1'048'576, true, artifact, kConsent},
      {Kind::LogicalVolume, 1'048'576, false, "", "operation.artifactIdentity: the acquisition image identity is invalid"},
      {Kind::LogicalVolume, 1'048'576, false, std::string(129, 'a'),
       "operation.artifactIdentity: the acquisition image identity is invalid"},
      {Kind::LogicalVolume, 1'048'576, false, "windows:\xc3\xa9", "operation.artifactIdentity: the acquisition image identity is invalid"},
  };
  for (const Row& row : rows) {
    // The kind goes into the fixture, so the source and the rest of the job agree with it before
    // the capacity is replaced.
    BrokerOperation::AcquireImage op = fx::acquire(row.kind);
    op.source_capacity_bytes = row.capacity;
    op.acknowledge_unknown_encryption_whole_media_carve = row.consent;
    op.artifact_identity = row.artifact;
    EXPECT_EQ(outcome_at(fx::request(BrokerOperation{op})), row.expected)
        << word(row.kind) << " " << row.capacity << " " << row.consent << " " << row.artifact;
  }
  // The fingerprint is tested on its own with an otherwise valid acquisition, because the table
  // has no column for it.
  BrokerOperation::AcquireImage op = fx::acquire();
  op.source_fingerprint = "x";
  EXPECT_EQ(outcome_at(fx::request(BrokerOperation{op})),
            "operation.sourceFingerprint: must be a 32-byte digest encoded as 64 lowercase hexadecimal characters");
}

// Source kind and scan scope have to match: a device is scanned as whole media, and a volume as
// whole volume or deleted space. Consent is tied to the device pairing alone.
TEST(BrokerValidation, PhotoRecScopeAndConsentMatrix) {
  using Kind = BrokerSourceKind;
  using Scope = BrokerScanScope;
  const std::string kScope =
      "operation.scanScope: wholeMedia is valid only for a physicalDevice source; wholeVolume and deletedSpace are "
      "valid only for a logicalVolume source";
  const std::string kConsent =
      "operation.acknowledgeUnknownEncryptionWholeMediaCarve: unknown-encryption consent is valid only for a "
      "wholeMedia scan of an explicitly selected physicalDevice";
  struct Row {
    Kind kind;
    Scope scope;
    bool consent;
    std::string expected;
  };
  // No row breaks both rules at once, so the expected message does not depend on which is checked
  // first. The six rows without consent are all pairings of kind and scope.
  const Row rows[] = {
      {Kind::LogicalVolume, Scope::WholeVolume, false, ""},
      {Kind::LogicalVolume, Scope::DeletedSpace, false, ""},
      {Kind::LogicalVolume, Scope::WholeMedia, false, kScope},
      {Kind::PhysicalDevice, Scope::WholeMedia, false, ""},
      {Kind::PhysicalDevice, Scope::DeletedSpace, false, kScope},
      {Kind::PhysicalDevice, Scope::WholeVolume, false, kScope},
      {Kind::PhysicalDevice, Scope::WholeMedia, true, ""},
      {Kind::LogicalVolume, Scope::WholeVolume, true, kConsent},
      {Kind::LogicalVolume, Scope::DeletedSpace, true, kConsent},
  };
  for (const Row& row : rows) {
    // The lambda is called on the spot, so that the consent flag can be set on the fixture inside
    // the expression that builds the operation.
    EXPECT_EQ(outcome_at(fx::request(BrokerOperation{[&] {
                auto op = fx::photorec(row.kind, row.scope);
                op.acknowledge_unknown_encryption_whole_media_carve = row.consent;
                return op;
              }()})),
              row.expected)
        << word(row.kind) << " " << word(row.scope) << " " << row.consent;
  }
}

// Limits the explicit list by count, by uniqueness and by the form of each id.
TEST(BrokerValidation, FormatListBounds) {
  // Makes n distinct valid ids, fmt0, fmt1 and so on, so that a list of this kind can fail only by
  // its length.
  auto ids = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("fmt" + std::to_string(i));
    return out;
  };
  struct Row {
    std::string name;
    std::vector<std::string> ids;
    std::string expected;
    ProtocolViolationKind kind = ProtocolViolationKind::InvalidField;
  };
  // Too long by one and with a space in its first id, this list shows that the count is checked
  // before any id is looked at.
  std::vector<std::string> too_many_and_bad = ids(1025);
  too_many_and_bad[0] = "bad id";
  std::vector<std::string> duplicate = {"jpg", "png", "jpg"};
  // The empty list is refused here although the JSON reader accepts it. A malformed id is reported
  // with [] behind the field name and without its position, while a duplicate is reported on the
  // list itself. Only the count has a violation kind of its own.
  const Row rows[] = {
      {"empty", {}, "operation.formatSelection.formatIds: an explicit format selection cannot be empty"},
      {"1024", ids(1024), ""},
      {"1025 before any id", too_many_and_bad, "operation.formatSelection.formatIds: cannot contain more than 1024 items",
       ProtocolViolationKind::TooManyItems},
      {"duplicate", duplicate, "operation.formatSelection.formatIds: format identifiers must be unique"},
      {"bad id", {"jpg", "a:b"}, "operation.formatSelection.formatIds[]: contains characters outside the identifier allowlist"},
      {"65 bytes", {std::string(65, 'x')}, "operation.formatSelection.formatIds[]: must contain between 1 and 64 bytes"},
  };
  for (const Row& row : rows) {
    const Check check = validate_format_selection(PhotoRecFormatSelection{PhotoRecFormatSelection::Explicit{row.ids}});
    EXPECT_EQ(outcome(check), row.expected) << row.name;
    if (!check.ok()) {
      EXPECT_EQ(check.error().kind, row.kind) << row.name;
    }
  }
  // The default selection means all supported formats and has no list, so the rule against an
  // empty list does not apply to it.
  EXPECT_TRUE(validate_format_selection(PhotoRecFormatSelection{}).ok());
}

// Covers undelete, analyze and cancel. Each is accepted once unchanged before its broken forms are
// tried, so a refusal can only come from the change.
TEST(BrokerValidation, OtherOperations) {
  BrokerOperation::TestDiskUndelete undelete = fx::undelete();
  EXPECT_EQ(outcome_at(fx::request(BrokerOperation{undelete})), "");
  // Colons are allowed in inventory ids but not in a candidate id, which follows the plain
  // identifier rule.
  undelete.candidate_id = "testdisk:63:2048";
  EXPECT_EQ(outcome_at(fx::request(BrokerOperation{undelete})),
            "operation.candidateId: contains characters outside the identifier allowlist");
  // Starting again from the fixture removes the bad candidate id, which could otherwise be
  // reported in place of the digest.
  undelete = fx::undelete();
  // F is a hex digit and the length is right, so upper case is the only thing wrong with this
  // digest.
  undelete.expected_source_sample_sha256 = std::string(64, 'F');
  EXPECT_EQ(outcome_at(fx::request(BrokerOperation{undelete})),
            "operation.expectedSourceSampleSha256: must be a 32-byte digest encoded as 64 lowercase hexadecimal "
            "characters");
  undelete = fx::undelete();
  undelete.destination_identity.reset();
  EXPECT_EQ(outcome_at(fx::request(BrokerOperation{undelete})),
            "operation.destinationIdentity: the recovery destination identity snapshot is required");
  BrokerOperation::TestDiskAnalyze analyze{fx::job(), false};
  EXPECT_EQ(outcome_at(fx::request(BrokerOperation{analyze})), "");
  // The analysis has no destination, but its job still needs the workspace snapshot.
  analyze.job.workspace_identity.reset();
  EXPECT_EQ(outcome_at(fx::request(BrokerOperation{analyze})),
            "operation.job.workspaceIdentity: the privileged workspace identity snapshot is required");
  // A cancel carries no job or snapshots, so its target id is the only part of the operation these
  // two lines vary.
  EXPECT_EQ(outcome_at(fx::request(BrokerOperation{BrokerOperation::Cancel{"scan-1"}})), "");
  EXPECT_EQ(outcome_at(fx::request(BrokerOperation{BrokerOperation::Cancel{"scan..1"}})),
            "operation.targetJobId: cannot contain a traversal-like double-dot sequence");
}

// Takes one path component at a time. The extension does not count and case is ignored; COM and
// LPT need a single digit that is not 0, so COM0, COM10 and a bare LPT are free, and a digit
// behind PRN makes it an ordinary name.
TEST(BrokerValidation, ReservedDeviceNames) {
  struct Row {
    std::string piece;
    bool reserved;
  };
  const Row rows[] = {{"con.txt", true}, {"Nul", true},    {"lpt3.log", true}, {"AUX", true},  {"com9", true},
                      {"COM0", false},   {"COM10", false}, {"console", false}, {"prn1", false}, {"LPT", false}};
  for (const Row& row : rows) EXPECT_EQ(has_reserved_device_name(row.piece), row.reserved) << row.piece;
}

}  // namespace
}  // namespace holven::protocol
