/*
 * Turns a selection into queue entries along one of two paths. An explicit list is checked whole
 * before the first catalog call, then queued in chunks while unavailable results are added up. A
 * select-all either repeats two bulk steps until they change nothing, or pages through the
 * filtered results and queues those the sorted exclusions do not hold.
 */
#include "app/jobs/recovery_selection.h"

#include <algorithm>
#include <limits>

#include "app/catalog/recovery_queue.h"
#include "app/catalog/results.h"
#include "src/core/saturating.h"

namespace holven::jobs {
namespace {

using catalog::Connection;

// The ids sorted, or none when one repeats.
std::optional<std::vector<std::string>> sorted_distinct(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  // Sorting puts equal ids side by side, so one pass finds a repeat: b, a, b becomes a, b, b and
  // yields none.
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return std::nullopt;
  return ids;
}

Result<void, std::string> queue_explicit(Connection& conn, std::string_view job_id,
                                         const records::RecoverSelection::Explicit& selection) {
  const auto& ids = selection.ids;
  if (ids.empty()) return Err(std::string("Select at least one file to recover"));
  if (ids.size() > kMaxSelectionIds) {
    return Err(std::string(
        "Explicit selections are limited to 10,000 files; use Select all matching for larger recoveries"));
  }
  // Only the check is used here; the chunks below are cut from the original list, in its own
  // order.
  if (!sorted_distinct(ids)) return Err(std::string("The recovery selection contains duplicate files"));
  std::uint64_t unavailable = 0;
  for (std::size_t start = 0; start < ids.size(); start += kSelectionChunk) {
    // The last chunk may be short: 2,500 ids give 0 to 1,000, 1,000 to 2,000 and 2,000 to 2,500.
    std::size_t end = std::min(ids.size(), start + kSelectionChunk);
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(end));
    auto queued = catalog::queue_items_for_recovery(conn, job_id, chunk);
    if (!queued.ok()) return Err(queued.error().text());
    unavailable = saturating_add(unavailable, queued.value().unavailable);
  }
  // Reached only after every chunk went through, so the message carries the total. Chunks already
  // queued are not undone here.
  if (unavailable == 0) return {};
  return Err(std::to_string(unavailable) + " selected files are unavailable or not recoverable");
}

bool selects_every_recoverable(const records::RecoverSelection::AllMatching& selection) {
  const ResultFilter& f = selection.filter;
  // An empty search counts as no search, and an unset recoverable flag as true; one excluded id is
  // enough to force the paged path.
  return selection.excluded_ids.empty() && f.include_existing_files && !f.category && !f.confidence &&
         (!f.search || f.search->empty()) && f.recoverable.value_or(true);
}

Result<void, std::string> queue_all_matching(Connection& conn, std::string_view job_id,
                                             const records::RecoverSelection::AllMatching& selection) {
  if (selection.excluded_ids.size() > kMaxSelectionIds) {
    return Err(std::string("Too many select-all exclusions; narrow the filters and try again"));
  }
  auto excluded = sorted_distinct(selection.excluded_ids);
  if (!excluded) return Err(std::string("The select-all exclusions contain duplicate files"));
  if (selects_every_recoverable(selection)) {
    // Each step must change rows so that it no longer matches them, or its loop would not end.
    HOLVEN_TRY(repeat_until_zero([&] { return catalog::queue_all_recoverable(conn, job_id, kSelectionChunk); }));
    return repeat_until_zero([&] { return catalog::requeue_failed_items(conn, job_id, kSelectionChunk); });
  }
  std::uint64_t cursor = 0;
  for (;;) {
    auto page = catalog::list_results_page(conn, job_id, selection.filter, cursor, kSelectionChunk);
    if (!page.ok()) return Err(page.error().text());
    std::vector<std::string> ids = collect_unexcluded_ids(page.value().results, *excluded);
    // A page whose ids are all excluded queues nothing, yet paging goes on from its cursor. Unlike
    // the explicit path, the unavailable count is not looked at.
    if (!ids.empty()) {
      auto queued = catalog::queue_items_for_recovery(conn, job_id, ids);
      if (!queued.ok()) return Err(queued.error().text());
    }
    if (!page.value().has_more) return {};
    cursor = page.value().next_cursor;
  }
}

}  // namespace

std::vector<std::string> collect_unexcluded_ids(const std::vector<catalog::ResultPageEntry>& page,
                                                const std::vector<std::string>& excluded) {
  std::vector<std::string> ids;
  for (const auto& entry : page) {
    // The binary search relies on the order sorted_distinct gave the exclusions; an unsorted list
    // could let an excluded id through.
    if (!std::binary_search(excluded.begin(), excluded.end(), entry.item.id)) ids.push_back(entry.item.id);
  }
  return ids;
}

Result<void, std::string> queue_recovery_selection(Connection& conn, std::string_view job_id,
                                                   const records::RecoverSelection& selection) {
  if (const auto* list = std::get_if<records::RecoverSelection::Explicit>(&selection.value)) {
    return queue_explicit(conn, job_id, *list);
  }
  return queue_all_matching(conn, job_id, std::get<records::RecoverSelection::AllMatching>(selection.value));
}

}  // namespace holven::jobs
