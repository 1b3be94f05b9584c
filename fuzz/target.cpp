// One libFuzzer entry point, built once per target: HOLVEN_FUZZ_HEADER names
// the header of the target's property checks, HOLVEN_FUZZ_CHECK the check it
// runs (fully qualified). A broken property aborts with what broke, so
// libFuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include HOLVEN_FUZZ_HEADER

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = HOLVEN_FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!broken.empty()) {
    std::fprintf(stderr, "property broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
