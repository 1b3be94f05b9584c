/*
 * Runs the authorization steps for a broker request against the real file system, with a clock the
 * tests can set. The fixture builds a workspace, a control folder and an envelope that agree with
 * each other. Tests then change the envelope, path, token argument, clock or folders and compare
 * the exact error text, so both the wording and the order of the checks are pinned. The envelope
 * is encoded afresh for each run, so an edit takes effect on the next call without writing the
 * request file again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/privileged/protocol/authorization.h"
#include "app/privileged/protocol/frames.h"
#include "platform/forwarding_env.h"
#include "src/core/ascii.h"
#include "tests/broker/fixtures.h"
#include "tests/support/temp_dir.h"

namespace holven::protocol {
namespace {

namespace fx = fixtures;
namespace fs = std::filesystem;

// The real file system with a clock the test sets.
class ClockEnv final : public platform::ForwardingEnv {
 public:
  // Calls not overridden here go to the real environment, so links and missing folders are real
  // ones on disk.
  ClockEnv() : ForwardingEnv(platform::Env::real()) {}
  std::chrono::system_clock::time_point system_time() override { return time; }
  // Starts at the moment the fixture's request is built around, so a test that leaves the clock
  // alone sees an unexpired request.
  std::chrono::system_clock::time_point time =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(fx::kNow));
};

// Twenty-four hex digits, the length the folder naming check accepts. They include letters, so
// upper-casing them gives a different string.
const std::string kDigits = "0123456789abcdef01234567";
const std::string kControlName = ".holvenmarsh-broker-" + kDigits;

// A workspace with a control folder holding a request that passes the whole
// chain; each test breaks one thing.
class BrokerAuthorization : public ::testing::Test {
 protected:
  // Canonicalised because the chain refuses a symbolic link in any path component. A temporary
  // directory reached through a link would otherwise make even the valid request fail.
  BrokerAuthorization() : root_(fs::canonical(temp_.path()).string()) {
    workspace = root_ + "/work";
    destination = root_ + "/images";
    // Both folders must exist before their identities are taken below.
    fs::create_directories(workspace + "/" + kControlName);
    fs::create_directories(destination);
    request_path = workspace + "/" + kControlName + "/request.json";
    BrokerOperation::AcquireImage op = fx::acquire();
    op.job.workspace_root = workspace;
    op.job.workspace_identity = fx::directory(workspace);
    op.destination_root = destination;
    op.destination_identity = fx::directory(destination);
    envelope = fx::request(BrokerOperation{op});
    // Carries the same digits as the control folder's name, which is what
    // check_control_directory_name compares.
    envelope.request_id = "request-" + kDigits;
  }

  // Dereferences the result unchecked, so the envelope must always be one that can be encoded,
  // even when a test makes it unacceptable to the chain.
  std::string frame() const { return *encode_request_frame(envelope); }

  // Creates missing parent folders and returns the path, so a call can be passed straight on to a
  // check. The failure check is EXPECT because gtest's ASSERT macros need a function returning
  // void.
  std::string write_request(const std::string& path) const {
    fs::create_directories(fs::path(path).parent_path());
    const std::string bytes = frame();
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return path;
  }

  // Runs the chain in its order on `path`, with the request's bytes; "" when
  // it passes, else the error's text.
  std::string chain(const std::string& token_arg, const std::string& path) {
    auto token = parse_broker_token_arg(token_arg);
    if (!token.ok()) return token.error().text();
    auto resolved = resolve_request_path(env, path);
    if (!resolved.ok()) return resolved.error().text();
    // The bytes come from frame(), not from the file at `path`; the file only has to satisfy the
    // path checks. This step also compares the token carried in the frame with the parsed
    // argument.
    auto decoded = decode_and_authorize_request(env, frame(), *token);
    if (!decoded.ok()) return decoded.error().text();
    // Needs both earlier results: the folder name from the resolved path and the request id from
    // the decoded envelope.
    if (auto named = check_control_directory_name(*resolved, decoded->request_id); !named.ok()) {
      return named.error().text();
    }
    if (auto placed = check_control_directory_workspace(env, *resolved, decoded->operation); !placed.ok()) {
      return placed.error().text();
    }
    if (auto dirs = check_operation_directory(env, decoded->operation); !dirs.ok()) return dirs.error().text();
    return {};
  }
  std::string chain() { return chain(fx::kToken, request_path); }

  // Throws std::bad_variant_access once a test has replaced the operation with another kind.
  BrokerOperation::AcquireImage& acquire() { return std::get<BrokerOperation::AcquireImage>(envelope.operation.value); }

  // Must stay declared before root_: members are initialised in declaration order, and root_ is
  // computed from this directory's path.
  holven::testing::TempDir temp_;
  std::string root_;
  ClockEnv env;
  std::string workspace;
  std::string destination;
  std::string request_path;
  BrokerRequestEnvelope envelope;
};

TEST_F(BrokerAuthorization, ValidRequestPassesTheWholeChain) {
  write_request(request_path);
  EXPECT_EQ(chain(), "");
}

TEST_F(BrokerAuthorization, TokenArgumentsAndTheirComparison) {
  const std::string kInvalid = "invalid broker request: broker authorization token is invalid";
  const std::string kMismatch = "the administrator request token did not match";
  std::string last_differs = fx::kToken;
  // Changes the last character but keeps it a hex digit, so the argument still parses and only the
  // final position of the comparison can tell the two apart.
  last_differs.back() = last_differs.back() == 'f' ? 'e' : 'f';
  struct Row {
    std::string argument;
    std::string expected;
  };
  // The first five rows fail while parsing: one digit repeated 64 times, one character short, one
  // too long, a non-hex letter at the right length, and empty. The next two are well formed and
  // fail only against the frame's token, which shows that the comparison is case-sensitive.
  const Row rows[] = {
      {std::string(64, 'a'), kInvalid},
      {fx::kToken.substr(1), kInvalid},
      {fx::kToken + "0", kInvalid},
      {fx::kToken.substr(1) + "g", kInvalid},
      {"", kInvalid},
      {ascii_upper(fx::kToken), kMismatch},
      {last_differs, kMismatch},
      {fx::kToken, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(chain(row.argument, request_path), row.expected) << row.argument;
  // An upper-case token matches only a frame that carries the same text.
  envelope.auth.token_hex = ascii_upper(fx::kToken);
  EXPECT_EQ(chain(ascii_upper(fx::kToken), request_path), "");
  EXPECT_EQ(chain(fx::kToken, request_path), kMismatch);
}

// Two empty strings match, so refusing an empty token is the job of parse_broker_token_arg, not of
// this comparison.
TEST_F(BrokerAuthorization, TokenComparisonIsExact) {
  EXPECT_TRUE(tokens_match("abc", "abc"));
  EXPECT_FALSE(tokens_match("abc", "abC"));
  EXPECT_FALSE(tokens_match("abc", "abcd"));
  EXPECT_FALSE(tokens_match("abc", ""));
  EXPECT_TRUE(tokens_match("", ""));
}

TEST_F(BrokerAuthorization, RequestPathAndControlFolderNaming) {
  const std::string kFileName = "invalid broker request: request filename is outside the broker naming scheme";
  const std::string kScheme = "invalid broker request: request control directory is outside the broker naming scheme";
  const std::string kId = "invalid broker request: request control directory contains an invalid request id";
  struct Row {
    std::string folder;
    std::string file;
    std::string expected;
  };
  // The digit rows have 23, 25, and 24 with a "g", and each gives the id error rather than the
  // scheme error. Upper-case digits pass here; their case matters only later, against the signed
  // id. The scheme rows break the prefix itself: an "s" in place of the last hyphen, no leading
  // dot, or nothing after the name.
  const Row rows[] = {
      {kControlName, "Request.json", kFileName},
      {kControlName, "request.json.tmp", kFileName},
      {".holvenmarsh-broker-" + kDigits.substr(1), "request.json", kId},
      {".holvenmarsh-broker-" + kDigits + "0", "request.json", kId},
      {".holvenmarsh-broker-" + kDigits.substr(1) + "g", "request.json", kId},
      {".holvenmarsh-broker-" + ascii_upper(kDigits), "request.json", ""},
      {".holvenmarsh-brokers" + kDigits, "request.json", kScheme},
      {"holvenmarsh-broker-" + kDigits, "request.json", kScheme},
      {".holvenmarsh-broker", "request.json", kScheme},
  };
  for (const Row& row : rows) {
    // Each file is really created, so a refusal comes from its name and not from a missing path.
    const std::string path = write_request(workspace + "/" + row.folder + "/" + row.file);
    auto resolved = resolve_request_path(env, path);
    EXPECT_EQ(resolved.ok() ? std::string() : resolved.error().text(), row.expected) << row.folder << "/" << row.file;
  }
  EXPECT_EQ(resolve_request_path(env, "work/" + kControlName + "/request.json").error().text(),
            "invalid broker request: request path must be absolute");
  EXPECT_EQ(resolve_request_path(env, "/").error().text(), "invalid broker request: request path has no parent directory");
  EXPECT_EQ(resolve_request_path(env, "/request.json").error().text(),
            "invalid broker request: filesystem root alone is not an accepted broker directory");
  // The path leads back to the same control folder, yet it is refused for its spelling instead of
  // being normalised.
  EXPECT_EQ(resolve_request_path(env, workspace + "/../work/" + kControlName + "/request.json").error().text(),
            "invalid broker request: broker paths cannot contain dot or parent components");
  // The folder name is valid but was never created, so the naming checks pass and the failure
  // comes from inspecting the disk.
  const std::string missing = resolve_request_path(env, workspace + "/" + ".holvenmarsh-broker-" +
                                                            std::string(24, 'b') + "/request.json")
                                  .error()
                                  .text();
  EXPECT_TRUE(missing.starts_with("could not inspect path component: ")) << missing;
}

TEST_F(BrokerAuthorization, SignedRequestIdMustNameTheControlFolder) {
  write_request(request_path);
  // A well-formed id with other digits, so only the comparison with the folder name can fail.
  envelope.request_id = "request-" + std::string(24, 'f');
  EXPECT_EQ(chain(), "invalid broker request: request control directory does not match the signed envelope");
  envelope.request_id = "job-" + kDigits;
  EXPECT_EQ(chain(), "invalid broker request: request id is outside the broker naming scheme");
  // Compared by exact case: upper-case digits in the id do not match the lower-case folder.
  envelope.request_id = "request-" + ascii_upper(kDigits);
  EXPECT_EQ(chain(), "invalid broker request: request control directory does not match the signed envelope");
}

TEST_F(BrokerAuthorization, ControlFolderMustSitInTheDeclaredWorkspace) {
  const std::string other = root_ + "/other";
  // The folder name still matches the signed id; only its parent differs from the declared
  // workspace.
  const std::string moved = write_request(other + "/" + kControlName + "/request.json");
  EXPECT_EQ(chain(fx::kToken, moved), "invalid broker request: request control directory is outside its declared workspace");
  write_request(request_path);
  // The reverse case: the folder stays put and the declaration moves. `other` exists by now, so it
  // resolves and the comparison itself fails, unlike the missing folder below.
  acquire().job.workspace_root = other;
  EXPECT_EQ(chain(), "invalid broker request: request control directory is outside its declared workspace");
  acquire().job.workspace_root = root_ + "/gone";
  EXPECT_TRUE(chain().starts_with("could not resolve requested broker workspace: ")) << chain();
}

TEST_F(BrokerAuthorization, SymbolicLinksAnywhereAreRefused) {
  const std::string kLink = "invalid broker request: a broker path contains a Windows reparse point";
  write_request(request_path);
  fs::create_directory_symlink(workspace, root_ + "/work-link");
  fs::create_directory_symlink(destination, root_ + "/images-link");
  // Made through the real path so that images-link/inner exists, leaving the link above it as the
  // only fault.
  fs::create_directories(destination + "/inner");
  // A relative link target is resolved from the link's own folder, so this points to the real
  // control folder beside it.
  fs::create_directory_symlink(kControlName, workspace + "/.holvenmarsh-broker-" + std::string(24, 'c'));

  // The request reached through a link at the workspace level, or a control
  // folder that is itself a link.
  EXPECT_EQ(chain(fx::kToken, root_ + "/work-link/" + kControlName + "/request.json"), kLink);
  EXPECT_EQ(resolve_request_path(env, workspace + "/.holvenmarsh-broker-" + std::string(24, 'c') + "/request.json")
                .error()
                .text(),
            kLink);
  // Operation directories: a link as the directory itself or above it.
  const std::string rows[] = {root_ + "/images-link", root_ + "/images-link/inner"};
  for (const std::string& dir : rows) {
    acquire().destination_root = dir;
    EXPECT_EQ(chain(), kLink) << dir;
  }
  // Restored so that the last case can fail only because of the workspace.
  acquire().destination_root = destination;
  // A declared workspace reached through a link names the same place once
  // canonicalised, and is still refused as a link.
  acquire().job.workspace_root = root_ + "/work-link";
  EXPECT_EQ(chain(), kLink);
}

TEST_F(BrokerAuthorization, OperationDirectories) {
  write_request(request_path);
  const std::string file = root_ + "/images/file.img";
  { FILE* f = std::fopen(file.c_str(), "wb"); ASSERT_NE(f, nullptr); std::fclose(f); }
  acquire().destination_root = file;
  EXPECT_EQ(chain(), "invalid broker request: broker path must be an existing directory");
  acquire().destination_root = root_ + "/missing";
  EXPECT_TRUE(chain().starts_with("could not inspect path component: ")) << chain();

  EXPECT_EQ(check_broker_directory(env, "/", true).error().text(),
            "invalid broker request: filesystem root alone is not an accepted broker directory");
  // With the last argument false an ordinary file is accepted; with true the path must be a
  // directory.
  EXPECT_EQ(check_broker_directory(env, file, false).ok(), true);
  EXPECT_EQ(check_broker_directory(env, destination + "/..", true).error().text(),
            "invalid broker request: broker paths cannot contain dot or parent components");

  // Passes although the destination is still the missing folder, because this operation carries
  // only the job and its workspace is the directory checked.
  BrokerOperation analyze{BrokerOperation::TestDiskAnalyze{acquire().job, false}};
  EXPECT_TRUE(check_operation_directory(env, analyze).ok());
  BrokerOperation relative{BrokerOperation::TestDiskAnalyze{acquire().job, false}};
  // Has no leading slash, so it counts as relative on a POSIX system.
  std::get<BrokerOperation::TestDiskAnalyze>(relative.value).job.workspace_root = "C:\\work";
  EXPECT_EQ(check_operation_directory(env, relative).error().text(),
            "invalid broker request: operation directory must be absolute");
}

TEST_F(BrokerAuthorization, CancelIsNeverAuthorized) {
  envelope.operation = BrokerOperation{BrokerOperation::Cancel{"scan-1"}};
  write_request(request_path);
  EXPECT_EQ(chain(), "invalid broker request: one-shot cancellation must use the existing control marker");
  // Called directly to show that the last step refuses a cancel by itself, whatever the earlier
  // steps do.
  EXPECT_EQ(check_operation_directory(env, envelope.operation).error().text(),
            "invalid broker request: one-shot cancellation must use the existing control marker");
}

TEST_F(BrokerAuthorization, ClockDecidesExpiryAndMustNotPredate1970) {
  write_request(request_path);
  // One millisecond before the Unix epoch.
  env.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(-1));
  EXPECT_EQ(chain(), "invalid broker request: system clock is invalid");
  // The request expires at kNow + 60,000 ms and that instant already counts as expired; one
  // millisecond earlier, below, still passes.
  env.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(fx::kNow + 60'000));
  EXPECT_EQ(chain(), "invalid broker protocol: expiresAtUnixMs: the privileged request has expired");
  env.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(fx::kNow + 59'999));
  EXPECT_EQ(chain(), "");
  // With the clock an hour back, the expiry lies 3,600,000 + 60,000 = 3,660,000 ms ahead, over the
  // limit of 1,800,000.
  env.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(fx::kNow) - std::chrono::hours(1));
  EXPECT_EQ(chain(),
            "invalid broker protocol: expiresAtUnixMs: the privileged request expiry cannot be more than 1800000 "
            "milliseconds in the future");
}

}  // namespace
}  // namespace holven::protocol
