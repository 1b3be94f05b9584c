/*
 * Recovers one file on its own by staging the copy, flushing its contents, renaming it into place
 * and flushing the directory. The contents are flushed before the rename so that a crash cannot
 * leave the final name on bytes that never reached the disk.
 */
#include "src/recover/recover_item.h"

#include <utility>

#include "src/recover/staged_copy.h"

namespace holven::recover {

Result<RecoveredFile, platform::IoError> recover_item(platform::Env& env, PreparedDestination& destination,
                                                      const RecoveryItem& item, const std::atomic<bool>* cancel) {
  HOLVEN_TRY_ASSIGN(StagedCopy staged, stage_copy(env, destination, item, item.source_path, cancel));
  auto flushed = env.flush(staged.file);
  bool stop = cancel != nullptr && cancel->load(std::memory_order_relaxed);
  // When both happen, the flush error is reported rather than the cancel. The flag is not read
  // here again once publishing starts.
  if (!flushed.ok() || stop) {
    discard_staged(env, destination, std::move(staged));
    if (!flushed.ok()) return Err(std::move(flushed).error());
    return Err(platform::IoError::of(platform::IoErrorKind::Interrupted, "recovery cancelled"));
  }
  HOLVEN_TRY_ASSIGN(PublishedCopy published, publish_staged(env, destination, std::move(staged)));
  auto named = flush_destination(env, destination);
  if (!named.ok()) {
    withdraw_published(env, destination, published.name);
    return Err(std::move(named).error());
  }
  return std::move(published.file);
}

}  // namespace holven::recover
