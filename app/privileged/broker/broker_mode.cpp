/*
 * Turns a command line into one elevated imaging run and an exit code. Control passes from the
 * argument and elevation checks to decoding the request, accepting it, running the acquisition and
 * writing the result. The BrokerContext that acceptance builds carries the bound workspace, the
 * locked folder and the source to the later steps. A refusal before that context exists can only
 * go to stderr; a failed acquisition after it is put into the result instead. Within acceptance
 * the order matters: the checks that only read come first, then the folder lock, and the token is
 * consumed last.
 */
#include "app/privileged/broker/broker_mode.h"

#include <cstdio>

#include "app/privileged/broker/broker_acquisition.h"
#include "app/privileged/broker/status_file.h"
#include "app/privileged/protocol/authorization.h"
#include "app/privileged/protocol/control_files.h"
#include "app/privileged/protocol/request_file.h"
#include "app/privileged/protocol/validation.h"
#include "src/json/utf8.h"

namespace holven::broker {

using platform::Env;
using protocol::BrokerClientError;

namespace {

constexpr std::string_view kBrokerSwitch = "--privileged-broker";
// Recognised only to be turned away with its own exit code; unrecognised, it would count as no
// broker switch and the desktop application would start.
constexpr std::string_view kDaemonSwitch = "--privileged-broker-daemon";
// Length of the whole name in bytes, prefix included, so it has to change together with
// kControlDirectoryPrefix.
constexpr std::size_t kControlFolderNameChars = 44;
constexpr std::string_view kRequestAlreadyUsed = "This broker request already ran. Start the scan again to approve a new one";


// Step 2: the chain the desktop also ran before launching. The request's
// descriptor is closed when this returns.
Result<protocol::BrokerRequestEnvelope, BrokerClientError> open_broker_request(Env& env, const std::string& path,
                                                                              const std::string& token) {
  // Parsed before the request file is opened, so a malformed token is refused without reading
  // anything.
  auto parsed = protocol::parse_broker_token_arg(token);
  if (!parsed) return Err(parsed.error());
  auto resolved = protocol::resolve_request_path(env, path);
  if (!resolved) return Err(resolved.error());
  auto locked = client::open_locked_request_file(env, resolved.value());
  if (!locked) return Err(locked.error());
  auto bytes = client::read_locked_request(env, locked.value());
  if (!bytes) return Err(bytes.error());
  // Nothing of the envelope is used until this call succeeds; the directory checks below rely on
  // its request id and operation.
  auto envelope = protocol::decode_and_authorize_request(env, bytes.value(), parsed.value());
  if (!envelope) return Err(envelope.error());
  const protocol::BrokerOperation& operation = envelope.value().operation;
  if (auto ok = protocol::check_control_directory_name(resolved.value(), envelope.value().request_id); !ok) {
    return Err(ok.error());
  }
  if (auto ok = protocol::check_control_directory_workspace(env, resolved.value(), operation); !ok) {
    return Err(ok.error());
  }
  if (auto ok = protocol::check_operation_directory(env, operation); !ok) return Err(ok.error());
  // `operation` refers into this envelope, so the move has to stay after its last use.
  return std::move(envelope.value());
}

// Length and prefix are settled before the loop takes the rest of the name, because substr throws
// when it starts past the end. A name of 43 or 45 bytes fails whatever its digits are.
bool is_control_folder_name(std::string_view name) {
  if (!json::is_valid_utf8(name) || name.size() != kControlFolderNameChars) return false;
  if (name.substr(0, protocol::kControlDirectoryPrefix.size()) != protocol::kControlDirectoryPrefix) return false;
  for (char c : name.substr(protocol::kControlDirectoryPrefix.size())) {
    if (!protocol::is_hex_digit(c)) return false;
  }
  return true;
}

// All six fields have to agree. The path alone would not do, since another volume can be mounted
// at the same path.
bool same_workspace(const protocol::PrivilegedWorkspaceIdentity& a, const protocol::PrivilegedWorkspaceIdentity& b) {
  return a.canonical_path == b.canonical_path && a.directory_identity == b.directory_identity &&
         a.media_identity == b.media_identity && a.volume_uuid == b.volume_uuid &&
         a.media_capacity_bytes == b.media_capacity_bytes && a.volume_capacity_bytes == b.volume_capacity_bytes;
}

// Steps 3 to 15: the request bound to its folder and workspace, as a context.
Result<BrokerContext, std::string> accept_request(const BrokerMachine& machine, const std::string& request_path,
                                                  const std::string& token,
                                                  const protocol::BrokerRequestEnvelope& envelope) {
  Env& env = *machine.env;
  auto canonical = env.canonical_path(request_path);
  if (!canonical) return Err(std::string("The broker request could not be resolved"));
  // The control folder is derived from where the request file really lies, not from anything the
  // request says about itself.
  const std::string control_path = platform::parent_directory(canonical.value());
  // Links are not followed, so a symlink standing in for the folder does not count as a directory
  // and is refused.
  auto folder = env.stat_no_follow(control_path);
  if (!folder) return Err(std::string("Invalid broker control folder"));
  if (!folder.value().is_directory()) return Err(std::string("The broker control folder is unsafe"));
  if (!is_control_folder_name(platform::file_name(control_path))) {
    return Err(std::string("The broker control folder name is invalid"));
  }
  if (!env.stat_no_follow(canonical.value())) return Err(std::string("The broker request file is unavailable"));

  auto job = envelope.operation.job();
  if (!job) return Err(job.error());
  const protocol::PrivilegedJob& privileged_job = *job.value();
  auto captured = storage::capture_destination_identity(machine.destinations, privileged_job.workspace_root);
  if (!captured) return Err(captured.error());
  auto wire = client::check_privileged_workspace(captured.value());
  if (!wire) return Err(wire.error());
  // A request without an identity is refused too, as there is nothing to compare with. That test
  // must stay first, because the comparison dereferences the identity.
  if (!privileged_job.workspace_identity || !same_workspace(wire.value(), *privileged_job.workspace_identity)) {
    return Err(std::string("The privileged recovery workspace changed identity during administrator approval"));
  }
  // The same two values are stored in the context and come back through source_medium(), so
  // reverify_broker_outputs later repeats this very check.
  const storage::SourceMediaBinding source{privileged_job.source_identity.media_identity,
                                           privileged_job.source_identity.capacity_bytes};
  if (auto ok = storage::verify_recovery_destination(machine.destinations, captured.value(), source); !ok) {
    return Err(ok.error());
  }
  auto binding = storage::resolve_output_directory(env, control_path);
  if (!binding) return Err(binding.error());
  if (auto ok = ensure_request_in_control_directory(control_path, captured.value().canonical_path); !ok) {
    return Err(ok.error().message);
  }
  if (auto ok = storage::verify_output_directory(env, binding.value()); !ok) return Err(ok.error());
  // Held and locked for the broker's life: a second broker on the same folder
  // (the same request launched twice) stops here, and so does a replay of a
  // request that already ran, before either writes anything.
  auto held = hold_control_folder(env, binding.value());
  if (!held) return Err(held.error().message);
  // The attempt does not wait: a lock held elsewhere and a failed lock call both end in the same
  // refusal.
  auto locked = env.try_lock_exclusive(*held.value());
  if (!locked || !locked.value()) return Err(std::string("Another broker is already using this control folder"));
  for (std::string_view name : {client::kStatusFileName, client::kResultFileName}) {
    auto existing = env.stat_at(*held.value(), std::string(name));
    // Only NotFound lets the loop go on. A file that exists, or a stat that fails for another
    // reason such as denied access, refuses the run, because absence is then not proven.
    if (existing || existing.error().kind != platform::IoErrorKind::NotFound) {
      return Err(std::string("The broker control folder already holds the files of an earlier run"));
    }
  }

  // Consumed root-side: the folder is the user's, so files there cannot
  // prove that a request already ran. The mark is the approved token's,
  // which the request's expiry and id spelling do not change.
  auto store = storage::RestoreFactStore::open(env, machine.restore_store);
  if (!store) return Err(store.error().text());
  store.value().sweep(env, env.now_unix_ms());
  // Kept behind every other check, so a request refused above has not been used up by this run.
  auto first = store.value().consume_request(env, token);
  if (!first) return Err(first.error().text());
  // False is not an error but the answer for a token consumed before: launching the same request
  // again after the first broker has ended gets this message, even if its status and result files
  // were deleted.
  if (!first.value()) return Err(std::string(kRequestAlreadyUsed));

  BrokerContext context;
  context.store = std::move(store.value());
  context.workspace = captured.value();
  context.control_directory = binding.value();
  // The lock belongs to this descriptor. Moving it into the context keeps the folder locked after
  // this function returns, while on the earlier returns it is closed and the lock goes with it.
  context.control_folder = std::move(held.value());
  context.source_media_identity = privileged_job.source_identity.media_identity;
  context.control_path = control_path;
  context.job_id = privileged_job.job_id;
  context.request_id = envelope.request_id;
  context.source_capacity_bytes = privileged_job.source_identity.capacity_bytes;
  return context;
}

// The bound covers the message alone, so the prefix and the newline come on top of its 1,024
// characters.
int refuse(std::string_view message) {
  std::string line = std::string(kRequestRefusedPrefix) + bound_failure_message(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return kExitRequestRefused;
}

}  // namespace

// The control folder must lie directly inside the workspace. With workspace /Volumes/Out,
// /Volumes/Out/job passes and /Volumes/Out/a/job fails; /Volumes/Output/job fails as well, though
// a plain text prefix test would let it in.
Result<void, PrivilegedError> ensure_request_in_control_directory(const std::string& control_path,
                                                                 const std::string& workspace_path) {
  const std::string parent_path = platform::parent_directory(control_path);
  if (platform::path_components(parent_path) != platform::path_components(workspace_path)) {
    return Err(privileged_error_with_code(BrokerErrorCode::InvalidRequest,
                                          "The broker request is outside its allowed control directory"));
  }
  return {};
}

// Checks the workspace against the source, then the folder at its path, then the held descriptor.
// The last two are separate because a renamed folder leaves the descriptor valid while its path
// may name something else. Each failure is reported as retryable.
Result<void, PrivilegedError> reverify_broker_outputs(const BrokerMachine& machine, const BrokerContext& context) {
  if (auto ok = storage::verify_recovery_destination(machine.destinations, context.workspace, context.source_medium());
      !ok) {
    return Err(privileged_error(BrokerErrorCode::UnsafeDestination, ok.error(), true));
  }
  if (auto ok = storage::verify_output_directory(*machine.env, context.control_directory); !ok) {
    return Err(privileged_error(BrokerErrorCode::UnsafeDestination, ok.error(), true));
  }
  if (!context.control_folder) {
    return Err(privileged_error(BrokerErrorCode::UnsafeDestination, "The broker control folder is not held", true));
  }
  if (auto ok = storage::verify_held_directory(*machine.env, *context.control_folder, context.control_directory.directory);
      !ok) {
    return Err(privileged_error(BrokerErrorCode::UnsafeDestination, ok.error(), true));
  }
  return {};
}

// Exit code 74 can be returned with a result file already in the folder, so the file's presence
// alone does not prove a verified result.
int write_broker_result(const BrokerMachine& machine, const BrokerContext& context,
                        const protocol::BrokerResultEnvelope& envelope) {
  Env& env = *machine.env;
  if (!reverify_broker_outputs(machine, context)) return kExitResultFailed;
  const std::string frame = protocol::encode_result_frame(envelope);
  // Tested before the file is created, so an oversized result leaves nothing behind. A frame of
  // exactly kMaxResultBytes still passes.
  if (frame.size() > kMaxResultBytes) return kExitResultFailed;
  auto fd = create_private_broker_artifact(env, *context.control_folder, std::string(client::kResultFileName));
  if (!fd) return kExitResultFailed;
  if (!env.write_all(fd.value(), frame.data(), frame.size())) return kExitResultFailed;
  // Unlike a status frame, the result is flushed, because the exit code will report it as written.
  if (!env.flush(fd.value())) return kExitResultFailed;
  fd.value().reset();
  // The folder or workspace could have been exchanged during the write; success is reported only
  // if both still match afterwards.
  if (!reverify_broker_outputs(machine, context)) return kExitResultFailed;
  return std::holds_alternative<protocol::BrokerTerminal::Success>(envelope.terminal.value) ? kExitSuccess
                                                                                            : kExitFailureTerminal;
}

// Elevation is tested before the request is touched. The context lives until the return, so the
// folder stays locked through the acquisition and the result write.
int run_broker_request(const BrokerMachine& machine, const std::string& request_path, const std::string& token) {
  if (!machine.env->process_is_elevated()) return kExitNotElevated;
  auto envelope = open_broker_request(*machine.env, request_path, token);
  if (!envelope) return refuse(envelope.error().text());
  auto context = accept_request(machine, request_path, token, envelope.value());
  if (!context) return refuse(context.error());

  protocol::BrokerResultEnvelope result;
  result.protocol_version = protocol::kBrokerProtocolVersion;
  result.request_id = envelope.value().request_id;
  auto outcome = execute_broker_acquisition(machine, context.value(), envelope.value().operation);
  if (outcome) {
    result.terminal.value = protocol::BrokerTerminal::Success{std::move(outcome.value())};
  } else {
    result.terminal.value = protocol::BrokerTerminal::Failure{outcome.error().to_dto()};
  }
  return write_broker_result(machine, context.value(), result);
}

// The daemon switch is answered before arguments are counted, so extra ones do not change its exit
// code. The count of three includes the switch itself.
std::optional<int> run_broker_mode_from_args(const BrokerMachine& machine, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  if (arguments[0] == kDaemonSwitch) return kExitDaemonRefused;
  if (arguments[0] != kBrokerSwitch) return std::nullopt;
  if (arguments.size() != 3) return kExitUsage;
  // Only the token has to be UTF-8 here; the path is passed on as it came.
  if (!json::is_valid_utf8(arguments[2])) return kExitUsage;
  return run_broker_request(machine, arguments[1], arguments[2]);
}

std::optional<int> run_broker_mode_from_args(const std::vector<std::string>& arguments) {
  // The switch is tested here as well so that an ordinary desktop start returns before any
  // BrokerMachine is built.
  if (arguments.empty() || (arguments[0] != kBrokerSwitch && arguments[0] != kDaemonSwitch)) return std::nullopt;
  return run_broker_mode_from_args(BrokerMachine::process(Env::real()), arguments);
}

}  // namespace holven::broker
