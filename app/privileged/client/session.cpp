/*
 * Creates, reads and clears the control folder through which the desktop and the elevated broker
 * exchange a request, a status, a cancel marker and a result. open_broker_session captures the
 * workspace and destination identities, stores them in the operation and has write_broker_request
 * create the folder and the request; the returned BrokerSession carries the identities that later
 * reads, cancellations and removals check again. sweep_stale_control_folders and
 * cancel_live_broker work without a session: they find folders by name and use the folder's lock
 * to tell a live broker from a finished one.
 */
#include "app/privileged/client/session.h"

#include <algorithm>
#include <array>
#include <functional>

#include "app/privileged/protocol/authorization.h"
#include "app/privileged/protocol/control_files.h"
#include "app/privileged/protocol/frames.h"
#include "app/privileged/protocol/validation.h"

namespace holven::client {

using platform::Env;
using platform::join_path;

namespace {

constexpr std::uint64_t kRequestLifetimeMs = 1'800'000;
constexpr std::uint64_t kStatusLimit = protocol::kMaxProtocolFrameBytes;
constexpr std::uint64_t kResultLimit = protocol::kMaxResultFrameBytes;

// The requires test is settled at compile time for each operation type, so a new operation with a
// job field is picked up without a change here. The pointer leads into operation itself, which
// lets open_broker_session fill in the caller's object; null marks an operation without a job.
protocol::PrivilegedJob* job_of(protocol::BrokerOperation& operation) {
  return std::visit(
      [](auto& op) -> protocol::PrivilegedJob* {
        if constexpr (requires { op.job; }) {
          return &op.job;
        } else {
          return nullptr;
        }
      },
      operation.value);
}

// The destination root and snapshot of the operations that write somewhere.
struct DestinationFields {
  std::string* root = nullptr;
  std::optional<protocol::PrivilegedWorkspaceIdentity>* identity = nullptr;
};

// Works like job_of. An operation with a destination_root must also have a destination_identity of
// the matching type, or this does not compile; the others give two null pointers.
DestinationFields destination_of(protocol::BrokerOperation& operation) {
  return std::visit(
      [](auto& op) -> DestinationFields {
        if constexpr (requires { op.destination_root; }) {
          return {&op.destination_root, &op.destination_identity};
        } else {
          return {};
        }
      },
      operation.value);
}

struct CapturedDirectory {
  RecoveryDestinationIdentity identity;
  protocol::PrivilegedWorkspaceIdentity wire;
};

Result<CapturedDirectory, std::string> capture_off_source(const storage::DestinationAccess& access,
                                                          const std::string& path,
                                                          const storage::SourceMediaBinding& source) {
  auto identity = storage::capture_destination_identity(access, path);
  if (!identity) return Err(identity.error());
  // The check against the source runs on the captured identity, not on the path again, so what was
  // checked is what gets stored. A directory refused here never gets a wire form.
  if (auto ok = storage::verify_recovery_destination(access, identity.value(), source); !ok) return Err(ok.error());
  auto wire = check_privileged_workspace(identity.value());
  if (!wire) return Err(wire.error());
  return CapturedDirectory{std::move(identity.value()), std::move(wire.value())};
}

Result<BrokerSession, std::string> write_broker_request(const storage::DestinationAccess& access,
                                                        const protocol::BrokerOperation& operation,
                                                        const protocol::PrivilegedJob& job,
                                                        const RecoveryDestinationIdentity& workspace,
                                                        std::vector<RecoveryDestinationIdentity> bound,
                                                        const storage::SourceMediaBinding& source) {
  Env& env = *access.env;
  std::array<unsigned char, 32> random{};
  if (auto drawn = env.random_bytes(random.data(), random.size()); !drawn) {
    return Err("Could not draw the privileged request token: " + drawn.error().message);
  }
  const std::string token_hex = hex_encode_lower(random.data(), random.size());
  // The first 12 random bytes give 24 hex digits, used in both the request id and the folder name.
  // visit_control_folders recognises folders by exactly that length, so the two must change
  // together.
  const std::string digits = hex_encode_lower(random.data(), 12);
  auto now = unix_time_ms(env);
  if (!now) return Err(now.error());

  protocol::BrokerRequestEnvelope envelope;
  envelope.protocol_version = protocol::kBrokerProtocolVersion;
  envelope.request_id = "request-" + digits;
  // The lifetime of 1,800,000 ms is 30 minutes. Near the end of the range the expiry stays at the
  // maximum instead of wrapping to a time long past.
  envelope.expires_at_unix_ms =
      now.value() > UINT64_MAX - kRequestLifetimeMs ? UINT64_MAX : now.value() + kRequestLifetimeMs;
  envelope.auth.token_hex = token_hex;
  envelope.operation = operation;
  // Validation and encoding come before the folder is created, so a request that fails either
  // leaves nothing on disk.
  if (auto valid = protocol::validate_request_envelope(envelope, now.value()); !valid) {
    return Err("The privileged request is invalid: " + valid.error().text());
  }
  auto frame = protocol::encode_request_frame(envelope);
  if (!frame) return Err("Could not encode the privileged request: " + frame.error().text());

  const std::string control_path = join_path(job.workspace_root, std::string(protocol::kControlDirectoryPrefix) + digits);
  auto control = storage::create_private_output_directory(access, workspace, control_path, source);
  if (!control) return Err(control.error());

  BrokerSession session;
  session.workspace = workspace;
  session.control_directory = control.value();
  session.bound_directories = std::move(bound);
  session.source_media_identity = source.media_identity;
  session.control_path = control_path;
  session.request_path = join_path(control_path, std::string(protocol::kRequestFileName));
  session.request_id = envelope.request_id;
  session.token_hex = token_hex;
  session.source_capacity_bytes = source.media_capacity_bytes;

  // The folders are checked on both sides of the write, and written carries the first failure past
  // the remaining steps. The new folder is then removed only if the full check holds at that
  // moment; otherwise whatever lies there is left alone.
  auto written = session.verify_directories(access);
  if (written) written = write_private_broker_file(env, session.request_path, frame.value());
  if (written) written = session.verify_directories(access);
  if (!written) {
    session.remove_if_verified(access);
    return Err(written.error());
  }
  return session;
}

}  // namespace

// The full check: it also tests the workspace and each bound directory against the source medium.
// verify_light covers only the workspace and the control folder, and is the one used for each
// status read.
Result<void, std::string> BrokerSession::verify_directories(const storage::DestinationAccess& access) const {
  const storage::SourceMediaBinding source = source_medium();
  if (auto ok = storage::verify_recovery_destination(access, workspace, source); !ok) return ok;
  if (auto ok = storage::verify_output_directory(*access.env, control_directory); !ok) return ok;
  for (const RecoveryDestinationIdentity& directory : bound_directories) {
    if (auto ok = storage::verify_recovery_destination(access, directory, source); !ok) return ok;
  }
  return {};
}

Result<void, std::string> BrokerSession::verify_light(Env& env) const {
  return storage::verify_destination_directory_then_output(env, workspace, control_directory);
}

// Each deletion is preceded by a fresh check, since in a folder exchanged between two steps the
// same path would name somebody else's file. Failures are not reported; the folder simply stays.
void BrokerSession::remove(Env& env) const {
  if (!verify_light(env)) return;
  // False means only that the check failed, which stops the clean-up. A missing file, or a link or
  // directory under the name, is passed over and still gives true.
  auto remove_named = [&](std::string_view name) {
    if (!verify_light(env)) return false;
    const std::string path = join_path(control_path, std::string(name));
    auto info = env.stat_no_follow(path);
    if (info && !info.value().is_directory() && !info.value().is_symlink()) (void)env.remove_file(path);
    return true;
  };
  static constexpr std::array<std::string_view, 4> kNames = {"status.json", "result.json", kManifestFileName,
                                                             kCancelFileName};
  for (std::string_view name : kNames) {
    if (!remove_named(name)) return;
  }
  // The request, which says whose run it was, goes last and only from an
  // otherwise empty folder: one that keeps something not ours keeps naming
  // its job, whose delete then says so and keeps the row.
  auto entries = env.list_directory(control_path);
  const std::string request(protocol::kRequestFileName);
  // A listing that fails is treated like a folder that holds something else. An empty listing
  // passes, so a folder whose request is already gone is still removed.
  if (!entries || std::any_of(entries.value().begin(), entries.value().end(),
                              [&](const platform::DirEntry& entry) { return entry.name != request; })) {
    return;
  }
  if (!remove_named(request)) return;
  if (!verify_light(env)) return;
  (void)env.remove_directory(control_path);
}

// Adds the source medium and the bound directories to the conditions for removal, where remove by
// itself asks only for the light check.
void BrokerSession::remove_if_verified(const storage::DestinationAccess& access) const {
  if (!verify_directories(access)) return;
  remove(*access.env);
}

Result<BrokerSession, std::string> open_broker_session(const storage::DestinationAccess& access,
                                                       protocol::BrokerOperation& operation) {
  protocol::PrivilegedJob* job = job_of(operation);
  if (job == nullptr) return Err(std::string("One-shot cancellation must use an existing broker session"));
  const storage::SourceMediaBinding source{job->source_identity.media_identity, job->source_identity.capacity_bytes};

  auto root = resolve_broker_workspace(*access.env, job->workspace_root);
  if (!root) return Err(root.error());
  auto workspace = capture_off_source(access, root.value(), source);
  if (!workspace) return Err(workspace.error());
  // The identity must be in the operation before write_broker_request copies it into the envelope,
  // or the broker would receive a request without it. The same holds for the destination identity
  // below.
  job->workspace_identity = workspace.value().wire;

  std::vector<RecoveryDestinationIdentity> bound;
  DestinationFields destination = destination_of(operation);
  if (destination.root != nullptr) {
    auto captured = capture_off_source(access, *destination.root, source);
    if (!captured) return Err(captured.error());
    *destination.identity = captured.value().wire;
    bound.push_back(std::move(captured.value().identity));
  }
  return write_broker_request(access, operation, *job, workspace.value().identity, std::move(bound), source);
}

Result<std::optional<protocol::BrokerEventEnvelope>, std::string> read_broker_status(Env& env,
                                                                                    const BrokerSession& session) {
  if (auto ok = session.verify_light(env); !ok) return Err(ok.error());
  auto bytes = read_bounded_broker_file(env, join_path(session.control_path, "status.json"), kStatusLimit, true);
  if (!bytes) return Err(bytes.error());
  // No status is normal here, as the broker may not have written one yet. read_broker_result
  // treats the same answer as an error, because follow_run calls it only after the exit.
  if (!bytes.value()) return std::optional<protocol::BrokerEventEnvelope>();
  auto envelope = protocol::decode_event_frame(*bytes.value());
  if (!envelope) return Err("The privileged recovery status is invalid: " + envelope.error().text());
  if (envelope.value().request_id != session.request_id) {
    return Err(std::string("The privileged recovery status belongs to another request"));
  }
  // Repeated after the read, so a status read while the folder was being exchanged is dropped.
  if (auto ok = session.verify_light(env); !ok) return Err(ok.error());
  return std::optional<protocol::BrokerEventEnvelope>(std::move(envelope.value()));
}

Result<protocol::BrokerResultEnvelope, std::string> read_broker_result(const storage::DestinationAccess& access,
                                                                       const BrokerSession& session) {
  if (auto ok = session.verify_directories(access); !ok) return Err(ok.error());
  auto bytes = read_bounded_broker_file(*access.env, join_path(session.control_path, "result.json"), kResultLimit, true);
  if (!bytes) return Err(bytes.error());
  if (!bytes.value()) return Err(std::string("The privileged recovery broker did not return a result"));
  auto envelope = protocol::decode_result_frame(*bytes.value());
  if (!envelope) return Err("The privileged recovery result is invalid: " + envelope.error().text());
  if (envelope.value().protocol_version != protocol::kBrokerProtocolVersion ||
      envelope.value().request_id != session.request_id) {
    return Err(std::string("The privileged recovery result does not match this request"));
  }
  if (auto ok = session.verify_directories(access); !ok) return Err(ok.error());
  return std::move(envelope.value());
}

Result<void, std::string> request_broker_cancel(const storage::DestinationAccess& access,
                                                const BrokerSession& session) {
  Env& env = *access.env;
  if (auto ok = session.verify_light(env); !ok) return ok;
  const std::string marker = join_path(session.control_path, std::string(kCancelFileName));
  auto written = write_private_broker_file(env, marker, kCancelMarker);
  if (!written) {
    // A marker already there counts, but only a regular file itself: the
    // broker does not follow a link, so a linked marker would never be seen.
    auto info = env.stat_no_follow(marker);
    if (info && info.value().is_regular()) written = {};
  }
  // A folder that no longer verifies outranks the outcome of the write, since a marker placed in
  // another folder would not reach this broker.
  if (auto ok = session.verify_directories(access); !ok) return ok;
  return written;
}

namespace {

// Each control folder of `workspace` that is ours and a real folder, held,
// with whether a live broker holds its lock (a lock taken here is held
// only while `visit` runs).
void visit_control_folders(Env& env, const std::string& workspace,
                           const std::function<void(const platform::Fd&, const std::string&, bool)>& visit) {
  // The workspace is held open and each folder is opened relative to it, so a change to the
  // workspace's path during the walk does not redirect it. A folder that cannot be opened,
  // examined or tested for its lock is skipped silently, and visit never sees one whose state is
  // unknown.
  platform::OpenOptions directory;
  directory.directory = true;
  auto held = env.open(workspace, directory);
  if (!held) return;
  auto entries = env.list_open_directory(held.value());
  if (!entries) return;
  for (const platform::DirEntry& entry : entries.value()) {
    const std::string& name = entry.name;
    // The prefix and exactly 24 hex digits, as write_broker_request builds the name; one with 23
    // digits or any other character is passed over.
    if (!name.starts_with(protocol::kControlDirectoryPrefix) ||
        name.size() != protocol::kControlDirectoryPrefix.size() + 24 ||
        !std::all_of(name.begin() + protocol::kControlDirectoryPrefix.size(), name.end(), protocol::is_hex_digit)) {
      continue;
    }
    auto folder = env.open_at(held.value(), name, directory);
    if (!folder) continue;
    auto info = env.stat(folder.value());
    if (!info || !info.value().is_directory() || info.value().owner != env.effective_user_id()) continue;
    // Three outcomes: an error skips the folder, an empty value means another holder has the lock
    // and the folder counts as live, and a lock obtained means it does not. locked lasts to the
    // end of this round, so a sweep deletes while holding the lock.
    auto locked = env.try_lock_exclusive(folder.value());
    if (!locked) continue;
    visit(folder.value(), name, !locked.value());
  }
}

}  // namespace

// The job a control folder's request names, or "" when there is none that
// reads: a spent request, its expiry long past.
std::string control_folder_job(Env& env, const std::string& folder) {
  auto bytes = read_bounded_broker_file(env, join_path(folder, std::string(protocol::kRequestFileName)),
                                        protocol::kMaxProtocolFrameBytes, true);
  if (!bytes || !bytes.value()) return {};
  auto envelope = protocol::decode_spent_request_frame(*bytes.value());
  if (!envelope) return {};
  return std::visit(
      [](const auto& op) -> std::string {
        if constexpr (requires { op.job; }) {
          return op.job.job_id;
        } else {
          return op.target_job_id;
        }
      },
      envelope.value().operation.value);
}

ControlFolderSweep sweep_stale_control_folders(Env& env, const std::string& workspace) {
  ControlFolderSweep sweep;
  visit_control_folders(env, workspace, [&](const platform::Fd& folder, const std::string& name, bool live) {
    if (live) return;
    const std::string path = join_path(workspace, name);
    // Read before anything is deleted: the id comes from the request, which may be gone by the
    // time the folder is entered in sweep.left.
    const std::string job_id = control_folder_job(env, path);
    static constexpr std::array<std::string_view, 5> kNames = {kStatusFileName, kResultFileName, kManifestFileName,
                                                               kCancelFileName, kStatusStagingFileName};
    for (std::string_view file : kNames) {
      // Facts and deletion both go through the held descriptor. A directory under one of these
      // names is not deleted, and its presence then keeps the whole folder.
      auto facts = env.stat_at(folder, std::string(file));
      if (!facts || facts.value().is_directory()) continue;
      (void)env.remove_file_at(folder, std::string(file));
    }
    const std::string request(protocol::kRequestFileName);
    auto entries = env.list_open_directory(folder);
    // Also true for an empty folder, where all_of finds nothing to refuse, so that one is removed
    // too. If the listing fails this is false and the folder is reported as left.
    const bool only_request =
        entries && std::all_of(entries.value().begin(), entries.value().end(),
                               [&](const platform::DirEntry& entry) { return entry.name == request; });
    if (only_request) {
      if (auto facts = env.stat_at(folder, request); facts && !facts.value().is_directory()) {
        (void)env.remove_file_at(folder, request);
      }
      // When this fails, control falls through to sweep.left, so each folder that is not live ends
      // up either counted as removed or listed with its job.
      if (env.remove_directory(path)) {
        ++sweep.removed;
        return;
      }
    }
    sweep.left.push_back({name, job_id});
  });
  return sweep;
}

bool cancel_live_broker(Env& env, const std::string& workspace, std::string_view job_id) {
  bool asked = false;
  visit_control_folders(env, workspace, [&](const platform::Fd&, const std::string& name, bool live) {
    // Once one broker has been asked, the remaining folders are passed over. Folders that are not
    // live are the sweep's concern.
    if (!live || asked) return;
    const std::string folder = join_path(workspace, name);
    auto bytes = read_bounded_broker_file(env, join_path(folder, "status.json"), kStatusLimit, true);
    // The job is matched through the status alone, so a broker that has not written a readable one
    // yet is not found, and the call returns false unless another folder matches.
    if (!bytes || !bytes.value()) return;
    auto envelope = protocol::decode_event_frame(*bytes.value());
    if (!envelope) return;
    const auto* status = std::get_if<protocol::BrokerEvent::Status>(&envelope.value().event.value);
    if (status == nullptr || status->status.job_id != job_id) return;
    const std::string marker = join_path(folder, std::string(kCancelFileName));
    auto written = write_private_broker_file(env, marker, kCancelMarker);
    auto info = env.stat_no_follow(marker);
    // A marker left by an earlier call counts as well, provided it is a regular file, so asking
    // the same live broker twice gives true both times.
    asked = written || (info && info.value().is_regular());
  });
  return asked;
}

}  // namespace holven::client
