// A byte count as a person reads it, written the way the page writes sizes:
// decimal units, as drives are labelled ("133 MB" is 133,000,000 bytes), two
// decimals below 10, one below 100, none above ("1.07 GB", "67.1 MB",
// "133 MB"), and plain bytes below a kilobyte ("512 bytes", "1 byte").
#pragma once

#include <cstdint>
#include <string>

namespace holven {

std::string decimal_size_text(std::uint64_t bytes);

}  // namespace holven
