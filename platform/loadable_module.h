// A shared object loaded while the process runs: a file of our own, judged
// and held open (platform/own_code.h), loaded through its descriptor, so the
// dynamic loader never searches a library path for it and maps the very
// file that was judged. It is bound at once (a missing symbol refuses the
// load, not a call half-way through a run), its symbols serve only itself
// and the caller's look-ups, and it stays loaded until the process ends:
// its code may run until then, so it is never unloaded.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"
#include "platform/own_code.h"

namespace holven::platform {

class LoadedModule {
 public:
  // The address of the module's exported `name`, or why there is none.
  Result<void*, std::string> symbol(const std::string& name) const;

 private:
  friend Result<LoadedModule, std::string> load_module(const OwnCode& code);
  LoadedModule(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_ = nullptr;
  std::string name_;  // the loader's name for it
};

// The failure is the loader's reason, without the name it starts with.
Result<LoadedModule, std::string> load_module(const OwnCode& code);

}  // namespace holven::platform
