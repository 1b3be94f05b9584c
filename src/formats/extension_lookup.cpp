/*
 * Matches filename extensions to registry entries, then weighs a format id detected from content
 * against those matches. A caller first collects candidates with formats_for_extension and passes
 * that list to the agreement test or to the refinement. Both read the list without changing it,
 * and no state is kept between calls. The candidates point into the registry span, so that
 * registry must outlive them.
 */
#include "src/formats/extension_lookup.h"

#include <algorithm>

namespace holven::formats {
namespace {

constexpr unsigned char fold_ascii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Equal length and equal bytes after folding A-Z only; compared in place.
bool equals_ascii_folded(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal takes no end for b and would read past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return fold_ascii(static_cast<unsigned char>(x)) == fold_ascii(static_cast<unsigned char>(y));
         });
}

bool claims_extension(const FormatDescriptor& format, std::string_view extension) {
  return std::any_of(format.extensions.begin(), format.extensions.end(),
                     [&](std::string_view own) { return equals_ascii_folded(own, extension); });
}

bool has_candidate(const ExtensionCandidates& candidates, std::string_view id) {
  return std::any_of(candidates.begin(), candidates.end(), [&](const FormatDescriptor* c) { return c->id == id; });
}

}  // namespace

ExtensionCandidates formats_for_extension(std::span<const FormatDescriptor> registry, std::string_view extension) {
  ExtensionCandidates candidates;
  // For "..." the search gives npos, which std::min cuts to the length 3, so nothing remains.
  // ".tar.gz" becomes "tar.gz", since inner dots stay.
  extension.remove_prefix(std::min(extension.find_first_not_of('.'), extension.size()));
  if (extension.empty()) return candidates;
  for (const FormatDescriptor& format : registry) {
    // One yes or no per entry keeps an entry from being added twice, even if two of its extensions
    // match.
    if (claims_extension(format, extension)) candidates.push_back(&format);
  }
  return candidates;
}

ExtensionCandidates formats_for_extension(std::string_view extension) {
  return formats_for_extension(FORMAT_REGISTRY, extension);
}

bool extension_agrees_with_format(const ExtensionCandidates& candidates, std::string_view format_id) {
  if (has_candidate(candidates, format_id)) return true;
  // These ids are matched by name, so renaming them in the registry would silently end the
  // agreement.
  if (format_id == "zip") return has_candidate(candidates, "openxml") || has_candidate(candidates, "opendocument");
  if (format_id == "iso-bmff") return has_candidate(candidates, "iso-video");
  return false;
}

const FormatDescriptor* refine_format_by_extension(std::string_view format_id, const ExtensionCandidates& candidates) {
  // Candidates keep registry order, so with several matches the earlier registry entry wins.
  auto first = [&](auto predicate) -> const FormatDescriptor* {
    auto it = std::find_if(candidates.begin(), candidates.end(), predicate);
    return it == candidates.end() ? nullptr : *it;
  };
  if (format_id == "iso-bmff") {
    return first([](const FormatDescriptor* c) { return c->category == FormatCategory::Video; });
  }
  if (format_id == "zip") {
    return first([](const FormatDescriptor* c) { return c->id == "opendocument" || c->id == "openxml"; });
  }
  return nullptr;
}

}  // namespace holven::formats
