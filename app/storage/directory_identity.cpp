#include "app/storage/directory_identity.h"

#include <charconv>

namespace holven {
namespace {

void append_hex(std::string& out, std::uint64_t value) {
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  (void)ec;  // 16 hex digits always fit
  out.append(buffer, end);
}

}  // namespace

std::string text_form(const DirectoryIdentity& identity) {
  std::string out = "windows:";
  append_hex(out, identity.volume_serial);
  out.push_back(':');
  append_hex(out, identity.file_index);
  return out;
}

}  // namespace holven
