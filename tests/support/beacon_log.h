// BeaconLog: how the page of a window test reports. The page loads the image
// "/report?seq=N&key=value..." from its own scheme (its content security
// policy allows images of its own origin where fetch is refused; keep a
// reference to each Image until it has loaded, or it may be collected before
// its request leaves). The window answers that path through beacon_route,
// which appends the query as one line to the log file; the test reads the
// file. A window made in the test takes the route directly; the page host
// executable (tests/support/page_host) takes the file from
// HOLVEN_TEST_BEACON_LOG and the page folder from HOLVEN_TEST_PAGE_DIR.
//
// Nothing binds a port: window tests run in parallel with anything.
//
// Use:
//   BeaconLog log;
//   auto b = log.wait_for_seq(3, 10s, pump);  // pump: e.g. a GTK loop step
//   EXPECT_EQ(b->get("value"), "...");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/gtk/main_window.h"
#include "tests/support/temp_dir.h"

namespace holven::testing {

struct Beacon {
  std::string query;                          // as sent, still percent-encoded
  std::map<std::string, std::string> params;  // decoded; a repeated key keeps the last
  // The decoded parameter, or "" when absent.
  std::string get(const std::string& key) const;
  std::optional<std::uint64_t> seq() const;
};

class BeaconLog {
 public:
  BeaconLog();
  // The file the route appends to (readable and writable by any uid).
  const std::string& path() const { return path_; }
  // Every beacon so far, in arrival order (the file read anew).
  std::vector<Beacon> beacons() const;
  // The first beacon that `match` accepts, waiting at most `guard` stretched
  // for a loaded machine (patience.h); `pump`, when given, is called between
  // checks (instead of sleeping).
  std::optional<Beacon> wait_for(const std::function<bool(const Beacon&)>& match, std::chrono::milliseconds guard,
                                 const std::function<void()>& pump = {}) const;
  std::optional<Beacon> wait_for_seq(std::uint64_t seq, std::chrono::milliseconds guard,
                                     const std::function<void()>& pump = {}) const;
  // The same until `end`, exactly: for a caller that keeps its own deadline.
  std::optional<Beacon> wait_until(const std::function<bool(const Beacon&)>& match,
                                   std::chrono::steady_clock::time_point end,
                                   const std::function<void()>& pump = {}) const;

 private:
  TempDir dir_;
  std::string path_;
};

// The page route that answers "/report?<query>" with a 1 x 1 GIF after
// appending "<query>\n" to `log_file`; other paths go to the page folder.
shell::gtk::PageRoute beacon_route(std::string log_file);

// Percent-decoding of a query component ("+" is a blank).
std::string decode_query_component(const std::string& text);

}  // namespace holven::testing
