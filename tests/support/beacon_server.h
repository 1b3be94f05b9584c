// BeaconServer: the page server of window tests. It serves a folder on
// 127.0.0.1:<port> (1420, the window's page address, unless told otherwise)
// and records every beacon: a page reports by loading the image
// "/report?seq=N&key=value...", which the window's content security policy
// allows where fetch is refused (keep a reference to each Image until it has
// loaded, or it may be collected before its request leaves). The server is a small Python program
// (beacon_server.py), optionally run as another uid; it is stopped by its
// pid.
//
// Every run of tests that bind 127.0.0.1:1420 goes through
//   flock /tmp/holven-port-1420.lock ctest ...
// and suites named Served* (RootServed*) share the ctest lock "port-1420";
// when the port is taken anyway, start() fails saying so.
//
// Use:
//   auto server = BeaconServer::start({dir.path()});
//   auto b = server->wait_for_seq(3, 10s, pump);  // pump: e.g. a GTK loop step
//   EXPECT_EQ(b->get("value"), "...");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/core/result.h"
#include "tests/support/test_process.h"

namespace holven::testing {

inline constexpr std::uint16_t kPagePort = 1420;

struct Beacon {
  std::string query;                          // as sent, still percent-encoded
  std::map<std::string, std::string> params;  // decoded; a repeated key keeps the last
  // The decoded parameter, or "" when absent.
  std::string get(const std::string& key) const;
  std::optional<std::uint64_t> seq() const;
};

class BeaconServer {
 public:
  struct Options {
    std::string root;                  // the folder served (readable by `uid`)
    std::uint16_t port = kPagePort;
    std::optional<uid_t> uid;          // run the server as this uid and its gid (needs root)
  };
  // Fails when the port is taken, Python is missing, or the server does not
  // come up within 10 s.
  static Result<std::unique_ptr<BeaconServer>, std::string> start(Options options);
  ~BeaconServer();
  BeaconServer(const BeaconServer&) = delete;
  BeaconServer& operator=(const BeaconServer&) = delete;

  pid_t pid() const { return process_->pid(); }
  std::vector<Beacon> beacons() const;
  // The first beacon that `match` accepts, waiting at most `guard`; `pump`,
  // when given, is called between checks (instead of sleeping).
  std::optional<Beacon> wait_for(const std::function<bool(const Beacon&)>& match, std::chrono::milliseconds guard,
                                 const std::function<void()>& pump = {}) const;
  std::optional<Beacon> wait_for_seq(std::uint64_t seq, std::chrono::milliseconds guard,
                                     const std::function<void()>& pump = {}) const;
  // Stops the server now (by pid) and frees the port.
  void stop();

 private:
  explicit BeaconServer(std::unique_ptr<TestProcess> process);
  void read_beacons();

  std::unique_ptr<TestProcess> process_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Beacon> beacons_;
  std::thread reader_;
};

// Percent-decoding of a query component ("+" is a blank).
std::string decode_query_component(const std::string& text);

}  // namespace holven::testing
