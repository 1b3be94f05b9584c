// UTF-8 validity. Paths on Linux are bytes; every text that leaves the
// program as JSON or in a message is made valid UTF-8 first, so that no reply
// fails because of one file name.
#pragma once

#include <string>
#include <string_view>

namespace holven::json {

bool is_valid_utf8(std::string_view bytes);
// `bytes` with each maximal invalid subsequence replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// The longest start of valid UTF-8 `text` of at most `max_bytes` bytes that
// ends between characters.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace holven::json
