/*
 * Puts a TestDiskError into words and gives access to the OS error behind an Io failure. Both work
 * from the variant kind_, which also decides the wording.
 */
#include "src/engines/testdisk/testdisk_error.h"

#include "src/engines/engine_error_text.h"

namespace holven::engines {

// The pointer leads into this object, so it must not outlive the error or an assignment to it.
const platform::IoError* TestDiskError::os_error() const {
  const Io* io = as<Io>();
  return io != nullptr ? &io->source : nullptr;
}

std::string TestDiskError::text() const {
  struct Display {
    std::string operator()(const InvalidRequest& e) const { return e.message; }
    std::string operator()(const UndeleteUnavailable& e) const {
      return "noninteractive TestDisk undelete is unavailable for " + std::string(display_name(e.filesystem)) + ": " +
             e.reason;
    }
    std::string operator()(const InvalidInput& e) const { return invalid_input_text(e.label, e.path, e.reason); }
    std::string operator()(const ExecutableNotFound& e) const { return executable_not_found_text("TestDisk", e.checked); }
    std::string operator()(const AdministratorRequired& e) const {
      return "administrator permission is required to read physical device " + quoted_path(e.device_path) +
             "; relaunch Holvenmarsh with administrator access and retry. The device is opened read-only and "
             "Holvenmarsh never writes partition or filesystem changes";
    }
    // The path is optional; a null pointer tells io_failure_text that there is none to name.
    std::string operator()(const Io& e) const {
      return io_failure_text(e.context, e.path ? &*e.path : nullptr, e.source);
    }
    std::string operator()(const StateChanged& e) const { return e.message; }
  };
  // Display needs an overload for each alternative of Kind; adding one without it stops the build
  // here.
  return std::visit(Display{}, kind_);
}

}  // namespace holven::engines
