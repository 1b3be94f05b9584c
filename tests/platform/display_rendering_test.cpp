/*
 * Checks how the choice between software and GPU drawing is made, in two halves that meet in
 * RenderingFacts. A table feeds hand-made facts straight to software_rendered, then a temporary
 * folder and a fake environment feed rendering_facts, so neither half depends on the machine's own
 * devices or variables.
 */
#include "platform/display_rendering.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/forwarding_env.h"
#include "tests/support/temp_dir.h"

namespace holven::platform {
namespace {

using holven::testing::TempDir;

TEST(DisplayRendering, SoftwareUnlessAGpuWouldDraw) {
  struct Case {
    const char* name;
    RenderingFacts facts;
    bool software;
  };
  // Facts are given in the order render node, libgl_always_software, gallium_driver. A render node
  // is needed for hardware drawing but is overruled by either variable: {true, "1", nullopt} is
  // software, while "0" or an empty value counts as off.
  const Case cases[] = {
      {"a render node, Mesa left alone", {true, std::nullopt, std::nullopt}, false},
      {"no render node (Xvfb, a VM without a GPU)", {false, std::nullopt, std::nullopt}, true},
      {"Mesa forced to software", {true, "1", std::nullopt}, true},
      {"Mesa's switch set to true as a word", {true, "true", std::nullopt}, true},
      {"Mesa's switch off", {true, "0", std::nullopt}, false},
      {"Mesa's switch empty", {true, "", std::nullopt}, false},
      {"the llvmpipe driver chosen", {true, std::nullopt, "llvmpipe"}, true},
      {"the softpipe driver chosen", {true, std::nullopt, "softpipe"}, true},
      {"a hardware driver chosen", {true, std::nullopt, "radeonsi"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(software_rendered(c.facts), c.software) << c.name;
}

class VariablesEnv final : public ForwardingEnv {
 public:
  VariablesEnv(std::map<std::string, std::string> variables)
      : ForwardingEnv(Env::real()), variables_(std::move(variables)) {}
  std::optional<std::string> environment_variable(const std::string& name) override {
    auto it = variables_.find(name);
    // A name missing from the map reads as unset, which is distinct from one set to an empty
    // string. The explicit optional gives both arms of the conditional a common type.
    return it == variables_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

 private:
  std::map<std::string, std::string> variables_;
};

TEST(DisplayRendering, FactsComeFromTheDeviceFolderAndTheEnvironment) {
  TempDir dri;
  dri.write("card0", "");
  VariablesEnv plain({});
  EXPECT_FALSE(rendering_facts(plain, dri.path()).gpu_render_node) << "a card node alone does not render";
  // The same folder now gains a render node, so only this file can account for the changed answer.
  dri.write("renderD128", "");
  RenderingFacts found = rendering_facts(plain, dri.path());
  EXPECT_TRUE(found.gpu_render_node);
  EXPECT_FALSE(software_rendered(found));

  VariablesEnv forced({{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"GALLIUM_DRIVER", "llvmpipe"}});
  RenderingFacts set = rendering_facts(forced, dri.path());
  EXPECT_EQ(set.libgl_always_software, "1");
  EXPECT_EQ(set.gallium_driver, "llvmpipe");

  EXPECT_FALSE(rendering_facts(plain, dri.path() + "/missing").gpu_render_node) << "no folder, no GPU";
}

}  // namespace
}  // namespace holven::platform
