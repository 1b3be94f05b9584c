// ScanWarnings: the warning texts one scan collects (files it could not
// read, folders it could not list), capped so that a scan of a broken disk
// cannot grow them without bound. The cap is the caller's, passed to every
// call (the quick scan passes 1,000); absent means no cap.
//
// Lives for one scan, on the scan's worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace holven::scan {

struct ScanWarnings {
  std::vector<std::string> texts;
  // Every warning ever pushed, stored or not; stays at its maximum.
  std::uint64_t total_pushed = 0;

  // Counts the warning and stores it unless `cap` texts are stored already.
  void push(std::optional<std::size_t> cap, std::string text);
  // Called once when the walk ends. With a non-zero cap and warnings that
  // were dropped, ends the list with "<N> additional scan warnings omitted"
  // (making room for it if the list is full), N being every warning the list
  // does not show. The list never grows beyond the cap.
  void finish(std::optional<std::size_t> cap);
};

}  // namespace holven::scan
