// Whether a carved file still holds what the deep scan found. The engine
// carves a file only where its format's header lies, and the catalog keeps
// that format (its registry id); a file that no longer begins that way lost
// its bytes after the scan (a power cut took the engine's unflushed output
// and left zeros of the file's length) or was changed since. Such a file is
// never recovered as the find, nor previewed as one.
//
// Only formats whose every file begins with one of their registry signatures
// are judged. Content cannot tell for the others: formats known by extension
// or structure alone, and those whose signature is one way among others a
// file of theirs may begin (QuickTime movies without an "ftyp" box, MP3
// without an ID3 tag, MPEG program streams opening on another start code,
// bare JPEG XL codestreams, the "raw" files of many cameras, Motion JPEG
// 2000 opening on its JPEG 2000 signature box). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/formats/registry.h"

namespace holven::formats {

// The head a judgement needs: every signature rule ends within it.
inline constexpr std::size_t kCarvedHeadBytes = kMaxSignatureEnd;

// The registry entry a carved file of format `format_id` is judged by, or
// null where content cannot tell (see above; an unknown id included).
const FormatDescriptor* judged_carved_format(std::string_view format_id);

// The words for a carved file of format `format_id` whose `head` (its first
// min(kCarvedHeadBytes, length) bytes) does not begin as that format: none
// of its signature alternatives holds whole within it (a file shorter than
// the signature included). None where it does, or where content cannot
// tell. The one text of such a file, for its recovery and its preview alike.
std::optional<std::string> carved_content_refusal(std::string_view format_id, std::span<const std::uint8_t> head);

}  // namespace holven::formats
