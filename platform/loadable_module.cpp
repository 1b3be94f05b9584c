#include "platform/loadable_module.h"

#include <dlfcn.h>

namespace holven::platform {
namespace {

// The loader's last reason of this thread (glibc keeps one a thread), after
// the module's name that it starts with.
std::string loader_reason(const std::string& name, const char* fallback) {
  const char* text = ::dlerror();
  std::string reason = text != nullptr ? text : fallback;
  const std::string prefix = name + ": ";
  if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
  return reason;
}

}  // namespace

Result<LoadedModule, std::string> load_module(const OwnCode& code) {
  // The loader opens this name anew: it is the judged file itself, which
  // the held descriptor keeps.
  const std::string name = code.descriptor_path();
  (void)::dlerror();
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Err(loader_reason(name, "the loader gave no reason"));
  return LoadedModule(handle, name);
}

Result<void*, std::string> LoadedModule::symbol(const std::string& name) const {
  (void)::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  // A symbol stands at address 0 only by a deliberate absolute definition,
  // which no entry point is.
  if (address == nullptr) return Err(loader_reason(name_, "undefined symbol"));
  return address;
}

}  // namespace holven::platform
