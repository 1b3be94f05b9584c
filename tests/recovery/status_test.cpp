/*
 * Checks what get_app_status replies when it is sent through a command host started over a
 * temporary data folder. Each test tells the host where the engines are and may name the digests
 * it must expect, then compares the reply as JSON text. One test compares the whole reply, the
 * other looks for the two engine objects inside it. As text is compared, the order of the members
 * counts as much as their values.
 */
#include "app/shell/command_host.h"
#include "platform/sha256.h"
#include "src/engines/packaged_engine_digests.h"
#include "tests/recovery/host_fixture.h"

namespace holven::jobs::testing {
namespace {

std::string reply_of(shell::CommandHost& host, const std::string& command) {
  std::uint64_t id = host.invoke(command, "{}");
  // The reply is searched for among the lines written so far, so the host must be idle before they
  // are read.
  EXPECT_TRUE(host.wait_idle());
  std::string prefix = "{\"id\":" + std::to_string(id) + ",\"command\":\"" + command + "\",\"reply\":";
  for (const std::string& line : host.lines()) {
    // The last character is the brace that closes the outer object: for a reply of {} the prefix
    // is followed by {}}, and the cut gives back {}.
    if (line.starts_with(prefix)) return line.substr(prefix.size(), line.size() - prefix.size() - 1);
  }
  return "<no reply>";
}

// An engine counts as available exactly when a path is given; a missing one is described by
// passing no path.
std::string engine_json(const std::string& name, const std::optional<std::string>& path, const std::string& detail) {
  json::Writer w;
  w.begin_object().member("available", path.has_value()).member("name", name).member("path", path);
  w.member("detail", detail).end_object();
  return w.take();
}

TEST(AppStatus, ReportsThePackagedEnginesWithTheirPaths) {
  // Declared before the host, so the folder is removed only after the host is destroyed.
  TempDir data;
  shell::EngineLookup lookup{std::string(engines::kDevelopmentEngineRoot), std::nullopt};
  auto host = must(shell::CommandHost::start({data.path(), nullptr, {}, lookup, std::nullopt}));
  std::string engines = std::string(engines::kDevelopmentEngineRoot) + "/resources/engines/windows/";

  EXPECT_EQ(reply_of(*host, "get_app_status"),
            R"({"version":"0.1.0","platform":"windows","engine":)" +
                engine_json("PhotoRec", engines + "photorec_win.exe", "External recovery engine is ready") +
                R"(,"filesystemEngine":)" +
                engine_json("TestDisk", engines + "testdisk_win.exe",
                            "Read-only partition and filesystem analysis is ready") +
                R"(,"privacy":"All scanning and recovery runs locally on this computer"})");
}

// The host expects another PhotoRec than the one in its resource folder: that
// engine alone is reported missing.
TEST(AppStatus, AnEngineOfAnotherDigestIsUnavailable) {
  TempDir data;
  // Only PhotoRec's expected digest differs, being that of an unrelated text. TestDisk keeps its
  // packaged digest, so the second check shows that one mismatch leaves the other engine
  // available.
  shell::EngineLookup lookup{std::string(engines::kDevelopmentEngineRoot),
                             shell::EngineLookup::Digests{platform::sha256_hex("another photorec"),
                                                          std::string(engines::kPackagedTestDiskDigest)}};
  auto host = must(shell::CommandHost::start({data.path(), nullptr, {}, lookup, std::nullopt}));
  std::string engines = std::string(engines::kDevelopmentEngineRoot) + "/resources/engines/windows/";

  std::string reply = reply_of(*host, "get_app_status");

  EXPECT_NE(reply.find(R"("engine":)" +
                       engine_json("PhotoRec", std::nullopt,
                                   "Quick recovery works; deep disk-image recovery needs the packaged PhotoRec sidecar")),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find(R"("filesystemEngine":)" +
                       engine_json("TestDisk", engines + "testdisk_win.exe",
                                   "Read-only partition and filesystem analysis is ready")),
            std::string::npos)
      << reply;
}

}  // namespace
}  // namespace holven::jobs::testing
