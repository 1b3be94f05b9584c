/*
 * Carries reports from a page to a test through a log file. The route appends the raw query of a
 * /report request as one line, and the reading side parses the whole file again on each look, so
 * the file is the only state the two share and they may live in different processes. The waiting
 * calls all end in wait_until, which repeats that look until a beacon matches or time runs out.
 */
#include "tests/support/beacon_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/patience.h"

namespace holven::testing {
namespace {

// The image contains NUL bytes, so its length has to come from sizeof, less one for the literal's
// closing NUL.
constexpr char kGif[] =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00"
    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;";

Beacon parse_beacon(std::string query) {
  Beacon beacon;
  beacon.query = std::move(query);
  std::size_t start = 0;
  // Splitting comes before decoding, so an encoded %26 or %3D inside a value does not break it up.
  // In "seq=3&flag" the second pair has no "=" and is stored as flag with an empty value; empty
  // pairs, as in "a=1&&b=2", are skipped.
  while (start <= beacon.query.size()) {
    std::size_t end = beacon.query.find('&', start);
    if (end == std::string::npos) end = beacon.query.size();
    std::string pair = beacon.query.substr(start, end - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string key = decode_query_component(pair.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : decode_query_component(pair.substr(eq + 1));
      beacon.params[key] = value;
    }
    start = end + 1;
  }
  return beacon;
}

}  // namespace

std::string decode_query_component(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // A "%" without two characters after it is kept as it stands, so "50%" stays "50%" while
      // "a%20b" becomes "a b".
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Beacon::get(const std::string& key) const {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

std::optional<std::uint64_t> Beacon::seq() const {
  std::string text = get("seq");
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  std::uint64_t value = std::strtoull(text.c_str(), &end, 10);
  // The whole text must be consumed: "12" gives 12, while "12x" gives nothing.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return value;
}

// dir_ is declared before path_ and so exists when the file is written into it. The file must be
// created here, because the route opens it without O_CREAT.
BeaconLog::BeaconLog() : path_(dir_.write("beacons.log", "")) {
  // A page host run as another uid appends here too.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(path_.c_str(), 0666);
}

std::vector<Beacon> BeaconLog::beacons() const {
  std::vector<Beacon> out;
  std::ifstream in(path_);
  std::string line;
  // A line still being written has no newline yet: it is read next time.
  while (std::getline(in, line)) {
    if (in.eof()) break;
    out.push_back(parse_beacon(line));
  }
  return out;
}

std::optional<Beacon> BeaconLog::wait_for(const std::function<bool(const Beacon&)>& match,
                                          std::chrono::milliseconds guard,
                                          const std::function<void()>& pump) const {
  return wait_until(match, std::chrono::steady_clock::now() + patient(guard), pump);
}

std::optional<Beacon> BeaconLog::wait_until(const std::function<bool(const Beacon&)>& match,
                                            std::chrono::steady_clock::time_point end,
                                            const std::function<void()>& pump) const {
  for (;;) {
    // The log is read before the clock is checked, so an end already past still gets one look, and
    // a beacon that arrives during the last pump is found. match sees the earlier beacons again in
    // each round.
    for (const auto& b : beacons()) {
      if (match(b)) return b;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // A window driven by this thread's loop can answer only while pump runs it; sleeping instead
    // would hold back the very beacon awaited.
    if (pump) {
      pump();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::optional<Beacon> BeaconLog::wait_for_seq(std::uint64_t seq, std::chrono::milliseconds guard,
                                              const std::function<void()>& pump) const {
  // A beacon without a valid seq compares as nullopt and so matches no number, not even 0.
  return wait_for([seq](const Beacon& b) { return b.seq() == seq; }, guard, pump);
}

shell::gtk::PageRoute beacon_route(std::string log_file) {
  return [log_file = std::move(log_file)](std::string_view path,
                                          std::string_view query) -> std::optional<shell::gtk::PageAnswer> {
    if (path != "/report") return std::nullopt;
    std::string line(query);
    line += '\n';
    // One write per line with O_APPEND: beacons arriving together stay whole.
    int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
    return shell::gtk::PageAnswer{"image/gif", std::string(kGif, sizeof kGif - 1)};
  };
}

}  // namespace holven::testing
