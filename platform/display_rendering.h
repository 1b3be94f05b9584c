// Whether the display the window opens on draws with a GPU. WebKit's
// accelerated compositing pays for itself on a GPU; on a software-rendered
// display (Xvfb, a virtual machine's display, a machine without a GPU render
// node, or Mesa told to draw in software) it only adds a GL compositor
// running on the CPU: slower to the first page and a few hundred MB more.
#pragma once

#include <optional>
#include <string>

#include "platform/env.h"

namespace holven::platform {

inline constexpr const char* kGpuDeviceFolder = "/dev/dri";

struct RenderingFacts {
  bool gpu_render_node = false;                       // a renderD* node in /dev/dri
  std::optional<std::string> libgl_always_software;   // Mesa's switch, as set
  std::optional<std::string> gallium_driver;          // Mesa's driver choice, as set
};

// Read through `env`: the device folder (`gpu_folder`) and the environment.
RenderingFacts rendering_facts(Env& env, const std::string& gpu_folder = kGpuDeviceFolder);

// True when nothing would draw on a GPU.
bool software_rendered(const RenderingFacts& facts);

}  // namespace holven::platform
