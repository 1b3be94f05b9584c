// Unicode white space (the White_Space property) over UTF-8 text: the blanks
// that identities are trimmed of, that split a search into terms and that make
// a claim token empty. Bytes that are not valid UTF-8 are never white space.
#pragma once

#include <string_view>
#include <vector>

namespace holven {

bool is_white_space(char32_t c);
// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);
// True when `text` holds nothing but white space (or nothing at all).
bool is_blank(std::string_view text);
// The non-empty pieces of `text` between runs of white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace holven
