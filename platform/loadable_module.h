// A shared object loaded while the process runs, by its full path: the
// dynamic loader never searches a library path for it. It is bound at once
// (a missing symbol refuses the load, not a call half-way through a run),
// its symbols serve only itself and the caller's look-ups, and it stays
// loaded until the process ends: its code may run until then, so it is
// never unloaded.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace holven::platform {

class LoadedModule {
 public:
  // The address of the module's exported `name`, or why there is none.
  Result<void*, std::string> symbol(const std::string& name) const;

 private:
  friend Result<LoadedModule, std::string> load_module(const std::string& path);
  LoadedModule(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_ = nullptr;
  std::string path_;
};

// `path` must be absolute. The failure is the loader's reason, without the
// path it starts with.
Result<LoadedModule, std::string> load_module(const std::string& path);

}  // namespace holven::platform
