/*
 * Keeps listed sources in one map keyed by id. A relisting first erases the entries of its own
 * kind and then inserts the new ones, so the other kind survives it.
 */
#include "app/storage/source_cache.h"

#include <utility>

namespace holven::storage {

void SourceCache::replace_volumes(const std::vector<ListedVolume>& volumes) {
  std::erase_if(entries, [](const auto& entry) { return entry.second.volume() != nullptr; });
  for (const ListedVolume& v : volumes) entries.insert_or_assign(v.page.id, ResolvedSource{v});
}

void SourceCache::replace_disks(const std::vector<ListedDisk>& disks) {
  std::erase_if(entries, [](const auto& entry) { return entry.second.disk() != nullptr; });
  for (const ListedDisk& d : disks) entries.insert_or_assign(d.id, ResolvedSource{d});
}

void SourceCache::put(ResolvedSource source) {
  // The id is taken before the source is moved into the map, because a moved-from source could no
  // longer supply it.
  std::string id = source.id();
  entries.insert_or_assign(std::move(id), std::move(source));
}

std::optional<ResolvedSource> SourceCache::find(std::string_view id) const {
  auto it = entries.find(id);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace holven::storage
