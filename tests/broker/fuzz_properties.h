// The properties the broker protocol must keep for any input bytes, shared
// by the libFuzzer targets (fuzz/) and the GoogleTest that replays their seed
// corpus. Each returns "" when the input keeps every property, else what
// broke; none may crash or trip a sanitizer.
//
//   - an input above 1,048,576 bytes is FrameTooLarge (frames);
//   - an accepted frame re-encodes, decodes to an equal value and encodes
//     again to the same bytes;
//   - every refusal's text form is "<field path>: <message>" or the bare
//     message, with a non-empty message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace holven::protocol::fuzzing {

// The clock the request frames are decoded at (their seeds expire after it).
inline constexpr std::uint64_t kFuzzNowMs = 1'765'000'000'000;

std::string check_request_frame(std::string_view bytes);
std::string check_event_frame(std::string_view bytes);
std::string check_result_frame(std::string_view bytes);
// Path validation and the other text rules on the input as one text.
std::string check_text_rules(std::string_view bytes);

}  // namespace holven::protocol::fuzzing
