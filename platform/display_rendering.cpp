/*
 * Gathers signs of GPU drawing from a device folder and two environment variables, then judges
 * them in a separate step that reads nothing but those facts.
 */
#include "platform/display_rendering.h"

#include <string_view>

namespace holven::platform {

RenderingFacts rendering_facts(Env& env, const std::string& gpu_folder) {
  RenderingFacts facts;
  // A folder that cannot be listed leaves gpu_render_node false, which software_rendered takes as
  // no GPU.
  if (auto entries = env.list_directory(gpu_folder); entries.ok()) {
    for (const DirEntry& entry : entries.value()) {
      if (std::string_view(entry.name).starts_with("renderD")) facts.gpu_render_node = true;
    }
  }
  facts.libgl_always_software = env.environment_variable("LIBGL_ALWAYS_SOFTWARE");
  facts.gallium_driver = env.environment_variable("GALLIUM_DRIVER");
  return facts;
}

bool software_rendered(const RenderingFacts& facts) {
  if (!facts.gpu_render_node) return true;
  // Mesa reads any value but empty and "0" as true.
  if (facts.libgl_always_software && !facts.libgl_always_software->empty() && *facts.libgl_always_software != "0") {
    return true;
  }
  // Reached only with a render node present: llvmpipe gives true, while radeonsi or an unset
  // variable gives false.
  if (facts.gallium_driver) {
    const std::string& driver = *facts.gallium_driver;
    return driver == "llvmpipe" || driver == "softpipe" || driver == "swr";
  }
  return false;
}

}  // namespace holven::platform
