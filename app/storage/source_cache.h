// SourceCache: the sources of the latest listings, by their opaque id, which
// the scan start resolves a request against. The application state holds one
// behind a poisonable mutex; it starts empty and the listing commands fill it.
//
// Volumes and disks sit side by side as listed (before the page form); each
// listing replaces only the entries of its own kind, and a folder resolution
// adds or replaces one volume. Nothing else removes entries, so an unplugged
// disk stays until the next listing of disks.
#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "app/storage/source_resolution.h"

namespace holven::storage {

struct SourceCache {
  std::map<std::string, ResolvedSource, std::less<>> entries;

  // Every volume entry goes; the listed volumes come in, in list order (a
  // later duplicate id replaces an earlier one).
  void replace_volumes(const std::vector<ListedVolume>& volumes);
  void replace_disks(const std::vector<ListedDisk>& disks);
  void put(ResolvedSource source);
  // A copy of the entry listed under `id`, for a later command's lookup.
  std::optional<ResolvedSource> find(std::string_view id) const;
};

}  // namespace holven::storage

namespace holven {
using storage::SourceCache;
}  // namespace holven
