// What the PhotoRec benchmarks share: settings from the environment, the
// median, the filler image (random bytes with small PNGs), and the bare
// engine run with a given request, started contained and waited for.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/contained_process.h"
#include "platform/env.h"
#include "src/engines/photorec/photorec_job.h"

namespace holven::bench {

inline long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? n : fallback;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Builds "filler.img" of `mib` MiB with 20,000 PNGs per GiB in `root` and
// reads it once, so that every run finds it cached; its path.
inline std::string build_filler_image(const std::string& root, long mib) {
  std::string source_dir = std::filesystem::path(__FILE__).parent_path().parent_path().string();
  std::string script = source_dir + "/tests/support/photorec_images/build_image.sh";
  std::string build = "HOLVEN_FILLER_MIB=" + std::to_string(mib) +
                      " HOLVEN_FILLER_PNGS=" + std::to_string(std::max(1L, 20000 * mib / 1024)) + " '" + script +
                      "' filler '" + root + "'";
  if (std::system(build.c_str()) != 0) std::exit(1);
  std::string image = root + "/filler.img";
  std::ifstream warm(image, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (warm.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
  }
  return image;
}

// The packaged engine alone with `request`: seconds from preparing its job
// to its exit.
inline double run_bare_photorec(const std::string& engine, const engines::PhotoRecJobRequest& request) {
  auto& env = platform::Env::real();
  auto start = std::chrono::steady_clock::now();
  auto job = engines::prepare_photorec_job(env, request);
  if (!job.ok()) {
    std::fprintf(stderr, "prepare: %s\n", job.error().text().c_str());
    std::exit(1);
  }
  auto command = engines::build_photorec_command(*job, engine);
  auto child = platform::ContainedProcess::launch(env, command, job->stdout_path, job->stderr_path);
  if (!child.ok()) {
    std::fprintf(stderr, "launch failed\n");
    std::exit(1);
  }
  auto code = child->wait_exit();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!code.ok() || *code != 0) std::fprintf(stderr, "bare engine failed\n");
  return seconds;
}

}  // namespace holven::bench
