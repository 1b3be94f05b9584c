#include "app/privileged/broker/status_file.h"

#include "app/privileged/client/control_files.h"
#include "app/privileged/protocol/frames.h"

namespace holven::broker {

using platform::Env;
using protocol::BrokerErrorCode;

Result<platform::Fd, PrivilegedError> create_private_broker_artifact(Env& env, const std::string& path,
                                                                     const std::string& control_path) {
  platform::OpenOptions options;
  options.access = platform::Access::WriteOnly;
  options.create_new = true;
  options.mode = 0600;
  auto fd = env.open(path, options);
  if (!fd) return Err(privileged_error_with_code(BrokerErrorCode::Io, "Could not create a private broker artifact"));
  // A root broker's file would otherwise be unreadable to the folder's user.
  if (auto owned = env.set_owner_like(fd.value(), control_path); !owned) {
    (void)env.remove_file(path);
    return Err(privileged_error_with_code(BrokerErrorCode::Io, "Could not create a private broker artifact"));
  }
  return std::move(fd.value());
}

namespace {

PrivilegedError control_folder_failure(const std::string& text) {
  return privileged_error(BrokerErrorCode::UnsafeDestination, text, true);
}

}  // namespace

Result<void, PrivilegedError> write_broker_status(Env& env, const BrokerContext& context,
                                                  const BrokerStatusUpdate& update) {
  if (auto ok = storage::verify_output_directory(env, context.control_directory); !ok) {
    return Err(control_folder_failure(ok.error()));
  }
  protocol::BrokerProgress progress;
  progress.processed_bytes = update.processed_bytes;
  progress.total_bytes = update.total_bytes;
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
  status.updated_at_unix_ms = now ? now.value() : 0;

  protocol::BrokerEventEnvelope envelope;
  envelope.request_id = context.request_id;
  envelope.event.value = protocol::BrokerEvent::Status{std::move(status)};
  auto frame = protocol::encode_event_frame(envelope);
  if (!frame) return Err(privileged_error_with_code(BrokerErrorCode::Internal, frame.error().text()));

  const std::string staging = platform::join_path(context.control_path, std::string(kStatusStagingFileName));
  const std::string destination = platform::join_path(context.control_path, std::string(kStatusFileName));
  if (env.stat_no_follow(staging)) {
    return Err(privileged_error_with_code(BrokerErrorCode::Io, "The broker status staging file already exists"));
  }
  auto fd = create_private_broker_artifact(env, staging, context.control_path);
  if (!fd) return Err(fd.error());
  if (auto written = env.write_all(fd.value(), frame.value().data(), frame.value().size()); !written) {
    return Err(privileged_error_with_code(BrokerErrorCode::Io, "Could not write broker status"));
  }
  fd.value().reset();

  if (auto existing = env.stat_no_follow(destination)) {
    if (existing.value().is_directory() || existing.value().is_symlink()) {
      (void)env.remove_file(staging);
      return Err(privileged_error_with_code(BrokerErrorCode::Io, "The broker status destination is unsafe"));
    }
    if (auto removed = env.remove_file(destination); !removed) {
      return Err(privileged_error_with_code(BrokerErrorCode::Io, "Could not replace broker status"));
    }
  }
  if (auto moved = env.rename_replace(staging, destination); !moved) {
    return Err(privileged_error_with_code(BrokerErrorCode::Io, "Could not publish broker status"));
  }
  if (auto ok = storage::verify_output_directory(env, context.control_directory); !ok) {
    return Err(control_folder_failure(ok.error()));
  }
  return {};
}

}  // namespace holven::broker
