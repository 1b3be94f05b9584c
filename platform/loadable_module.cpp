#include "platform/loadable_module.h"

#include <dlfcn.h>

namespace holven::platform {
namespace {

// The loader's last reason of this thread (glibc keeps one a thread), after
// the module's path that it starts with.
std::string loader_reason(const std::string& path, const char* fallback) {
  const char* text = ::dlerror();
  std::string reason = text != nullptr ? text : fallback;
  const std::string prefix = path + ": ";
  if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
  return reason;
}

}  // namespace

Result<LoadedModule, std::string> load_module(const std::string& path) {
  if (path.empty() || path[0] != '/') return Err(std::string("not an absolute path"));
  (void)::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Err(loader_reason(path, "the loader gave no reason"));
  return LoadedModule(handle, path);
}

Result<void*, std::string> LoadedModule::symbol(const std::string& name) const {
  (void)::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  // A symbol stands at address 0 only by a deliberate absolute definition,
  // which no entry point is.
  if (address == nullptr) return Err(loader_reason(path_, "undefined symbol"));
  return address;
}

}  // namespace holven::platform
