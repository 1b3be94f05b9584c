/*
 * Stores warnings up to a cap while counting them all, so that the closing line can say how many
 * are missing.
 */
#include "src/scan/scan_warnings.h"

#include <limits>

namespace holven::scan {

void ScanWarnings::push(std::optional<std::size_t> cap, std::string text) {
  if (total_pushed != std::numeric_limits<std::uint64_t>::max()) ++total_pushed;
  if (cap.has_value() && texts.size() >= *cap) return;
  texts.push_back(std::move(text));
}

void ScanWarnings::finish(std::optional<std::size_t> cap) {
  if (!cap.has_value() || *cap == 0 || total_pushed <= texts.size()) return;
  // With cap 3 and five pushes, one of three texts goes, and the line reports 5 - 2 = 3.
  if (texts.size() >= *cap) texts.pop_back();
  std::uint64_t omitted = total_pushed - texts.size();
  texts.push_back(std::to_string(omitted) + " additional scan warnings omitted");
}

}  // namespace holven::scan
