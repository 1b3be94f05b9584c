/*
 * Reads a stored failure back, as its underlying OS error or as display text, going by the
 * alternative held in kind_.
 */
#include "src/engines/photorec/photorec_error.h"

#include "src/engines/engine_error_text.h"

namespace holven::engines {

// The pointer refers into this object, so it must not outlive the error.
const platform::IoError* PhotoRecError::os_error() const {
  const Io* io = as<Io>();
  return io != nullptr ? &io->source : nullptr;
}

std::string PhotoRecError::text() const {
  struct Display {
    std::string operator()(const InvalidRequest& e) const { return e.message; }
    std::string operator()(const InvalidInput& e) const { return invalid_input_text(e.what, e.value, e.reason); }
    std::string operator()(const ExecutableNotFound& e) const { return executable_not_found_text("PhotoRec", e.checked); }
    std::string operator()(const Io& e) const {
      return io_failure_text(e.context, e.path ? &*e.path : nullptr, e.source);
    }
    std::string operator()(const Process& e) const { return e.message; }
  };
  // Display has one overload per alternative and no catch-all, so a kind added to the variant does
  // not compile without its text.
  return std::visit(Display{}, kind_);
}

}  // namespace holven::engines
