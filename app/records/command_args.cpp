/*
 * Looks up one named argument of a command call and words the refusal texts; the bytes marker is
 * tested before any lookup, since such a call holds only a default JSON value.
 */
#include "app/records/command_args.h"

namespace holven::records {

Result<const json::Value*, std::string> CommandArgs::argument(std::string_view command, std::string_view key) const {
  if (raw_bytes_) {
    return Err("command " + std::string(command) + " expected a value for key " + std::string(key) +
               " but the IPC call used a bytes payload");
  }
  const json::Value* value = arguments_.find(key);
  if (value == nullptr) {
    return Err("command " + std::string(command) + " missing required key " + std::string(key));
  }
  // Borrowed, not copied: the CommandArgs must outlive every use of this pointer.
  return value;
}

Result<const json::Value*, std::string> CommandArgs::optional_argument(std::string_view command,
                                                                     std::string_view key) const {
  // An absent key is excused here but a bytes payload is not, so argument is called just for its
  // error.
  if (raw_bytes_) return argument(command, key);
  return arguments_.find(key);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

}  // namespace holven::records
