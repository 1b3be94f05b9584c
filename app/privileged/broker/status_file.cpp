/*
 * Publishes progress frames in the held control folder, and supplies the folder hold and private
 * file creation that acceptance and the result writer also use. A frame is written to a staging
 * file and then renamed, so a reader never finds a half-written one under the public name, though
 * that name is briefly absent between removal and rename. The folder is verified before the first
 * write and again after the rename. There is a single staging name, so status writes to one folder
 * must not overlap.
 */
#include "app/privileged/broker/status_file.h"

#include "app/privileged/protocol/control_files.h"
#include "app/privileged/protocol/frames.h"
#include "src/naming/no_replace.h"

namespace holven::broker {

using platform::Env;
using protocol::BrokerErrorCode;

// The new owner is read from the folder itself: a root broker working in a folder of user 501
// leaves a file of user 501 with mode 0600. If the handover fails the file is removed, as its name
// would otherwise block the next creation.
Result<platform::Fd, PrivilegedError> create_private_broker_artifact(Env& env, const platform::Fd& folder,
                                                                     const std::string& name) {
  auto failed = [] {
    return Err(privileged_error_with_code(BrokerErrorCode::Io, "Could not create a private broker artifact"));
  };
  auto owner = env.stat(folder);
  if (!owner) return failed();
  platform::OpenOptions options;
  options.access = platform::Access::WriteOnly;
  // Creation fails when the name is taken, so an existing file or link there is never written
  // through.
  options.create_new = true;
  options.mode = 0600;
  auto fd = env.open_at(folder, name, options);
  if (!fd) return failed();
  // A root broker's file would otherwise be unreadable to the folder's user.
  if (auto owned = env.set_owner(fd.value(), owner.value().owner, owner.value().group); !owned) {
    (void)env.remove_file_at(folder, name);
    return failed();
  }
  return std::move(fd.value());
}

namespace {

// Folder failures are marked retryable, unlike the Io and Internal errors raised in this file.
PrivilegedError control_folder_failure(const std::string& text) {
  return privileged_error(BrokerErrorCode::UnsafeDestination, text, true);
}

// The folder at its path and the held descriptor are both still the bound folder.
Result<void, PrivilegedError> verify_control_folder(Env& env, const BrokerContext& context) {
  if (!context.control_folder) return Err(control_folder_failure("The broker control folder is not held"));
  if (auto ok = storage::verify_output_directory(env, context.control_directory); !ok) {
    return Err(control_folder_failure(ok.error()));
  }
  if (auto ok = storage::verify_held_directory(env, *context.control_folder, context.control_directory.directory);
      !ok) {
    return Err(control_folder_failure(ok.error()));
  }
  return {};
}

}  // namespace

// The descriptor stays open until the last copy of the pointer is gone, and a lock taken on it
// lasts as long.
Result<std::shared_ptr<const platform::Fd>, PrivilegedError> hold_control_folder(
    Env& env, const storage::OutputDirectoryBinding& binding) {
  auto held = storage::hold_directory(env, binding.canonical_path, binding.directory);
  if (!held) return Err(control_folder_failure(held.error()));
  return std::make_shared<const platform::Fd>(std::move(held.value()));
}

Result<void, PrivilegedError> write_broker_status(Env& env, const BrokerContext& context,
                                                  const BrokerStatusUpdate& update) {
  HOLVEN_TRY(verify_control_folder(env, context));
  protocol::BrokerProgress progress;
  progress.processed_bytes = update.processed_bytes;
  progress.total_bytes = update.total_bytes;
  // Progress never exceeds a known total: 1,050 bytes of 1,000 are reported as 1,000. Without a
  // total the count passes unchanged.
  if (update.total_bytes && progress.processed_bytes > *update.total_bytes) progress.processed_bytes = *update.total_bytes;
  progress.recovered_files = update.recovered_files;
  progress.estimated_remaining_ms = update.estimated_remaining_ms;
  if (update.message) progress.message = bound_failure_message(*update.message);

  protocol::BrokerJobStatus status;
  status.job_id = context.job_id;
  status.state = update.state;
  status.phase = update.phase;
  status.progress = std::move(progress);
  auto now = client::unix_time_ms(env);
  // A clock that cannot be read gives time 0 rather than losing the status.
  status.updated_at_unix_ms = now ? now.value() : 0;

  protocol::BrokerEventEnvelope envelope;
  envelope.request_id = context.request_id;
  envelope.event.value = protocol::BrokerEvent::Status{std::move(status)};
  auto frame = protocol::encode_event_frame(envelope);
  // Encoding comes before any file is touched, so a failure here leaves the folder as it was.
  if (!frame) return Err(privileged_error_with_code(BrokerErrorCode::Internal, frame.error().text()));

  const platform::Fd& folder = *context.control_folder;
  const std::string staging(client::kStatusStagingFileName);
  const std::string destination(client::kStatusFileName);
  if (env.stat_at(folder, staging)) {
    return Err(privileged_error_with_code(BrokerErrorCode::Io, "The broker status staging file already exists"));
  }
  auto fd = create_private_broker_artifact(env, folder, staging);
  if (!fd) return Err(fd.error());
  if (auto written = env.write_all(fd.value(), frame.value().data(), frame.value().size()); !written) {
    return Err(privileged_error_with_code(BrokerErrorCode::Io, "Could not write broker status"));
  }
  fd.value().reset();

  // An earlier status has to be removed first because the rename below refuses to replace. A
  // directory or symlink under that name is left alone, and the staging file is cleared so that it
  // does not block the next status.
  if (auto existing = env.stat_at(folder, destination)) {
    if (existing.value().is_directory() || existing.value().is_symlink()) {
      (void)env.remove_file_at(folder, staging);
      return Err(privileged_error_with_code(BrokerErrorCode::Io, "The broker status destination is unsafe"));
    }
    if (auto removed = env.remove_file_at(folder, destination); !removed) {
      return Err(privileged_error_with_code(BrokerErrorCode::Io, "Could not replace broker status"));
    }
  }
  // Not flushed: a status is a progress frame for the desktop that started
  // this run, never read after a crash. A folder flush here commits the
  // file system's journal, which on the destination's file system waits
  // for the image's data in flight: with a status every 200 ms the copy
  // stalled five times a second.
  if (auto moved = naming::rename_no_replace_unflushed_at(env, folder, staging, destination); !moved) {
    return Err(privileged_error_with_code(BrokerErrorCode::Io, "Could not publish broker status"));
  }
  // If the folder was exchanged meanwhile, the caller gets an error even though the frame was
  // published, since the path may no longer lead to it.
  HOLVEN_TRY(verify_control_folder(env, context));
  return {};
}

}  // namespace holven::broker
