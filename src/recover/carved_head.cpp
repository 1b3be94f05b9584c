#include "src/recover/carved_head.h"

#include <algorithm>

#include "src/formats/carved_content.h"

namespace holven::recover {

Result<std::vector<std::uint8_t>, platform::IoError> read_carved_head(platform::Env& env, const RecoveryItem& item,
                                                                      const platform::OpenedFile& source) {
  std::vector<std::uint8_t> head;
  if (item.origin != ResultOrigin::Carved || !item.format_id) return head;
  if (formats::judged_carved_format(*item.format_id) == nullptr) return head;
  // No more than the length the file had when it was opened, as the rest of
  // the copy: a file that grew fails the copy's own check afterwards.
  head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(source.info.size, formats::kCarvedHeadBytes)));
  std::size_t got = 0;
  while (got < head.size()) {
    HOLVEN_TRY_ASSIGN(std::size_t n, env.read(source.fd, head.data() + got, head.size() - got));
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  if (auto refused = formats::carved_content_refusal(*item.format_id, head)) {
    return Err(platform::IoError::of(platform::IoErrorKind::InvalidData, std::move(*refused)));
  }
  return head;
}

}  // namespace holven::recover
