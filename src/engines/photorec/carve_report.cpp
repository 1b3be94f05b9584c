#include "src/engines/photorec/carve_report.h"

#include <algorithm>
#include <charconv>

namespace holven::engines {
namespace {

constexpr std::string_view kOpen = "<fileobject>";
constexpr std::string_view kClose = "</fileobject>";
constexpr std::string_view kNameOpen = "<filename>";
constexpr std::string_view kNameClose = "</filename>";

std::string unescape_xml(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          out.push_back(c);
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

// The path below the output directory of a name the report gives.
std::string relative_to_output(std::string_view name, std::string_view output_directory) {
  std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return "recovered.1/" + std::string(name);
  std::string prefix = std::string(output_directory) + "/";
  if (name.starts_with(prefix)) return std::string(name.substr(prefix.size()));
  // Spelt otherwise than we know the output directory: its result directory
  // and file name still say which file it is.
  std::size_t before = slash == 0 ? std::string_view::npos : name.rfind('/', slash - 1);
  return std::string(name.substr(before == std::string_view::npos ? 0 : before + 1));
}

// The number of the result directory a relative path lies in.
std::optional<std::uint64_t> directory_index(std::string_view relative) {
  constexpr std::string_view kPrefix = "recovered.";
  if (!relative.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = relative.substr(kPrefix.size());
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end == digits.data() || end == digits.data() + digits.size() || *end != '/') {
    return std::nullopt;
  }
  return value;
}

// Takes every whole element from the front of `text` into `out`; returns
// how many bytes were consumed (what is left may be an element still cut).
std::size_t take_elements(std::string_view text, std::string_view output_directory, std::uint64_t first_index,
                          std::set<std::string>& out) {
  std::size_t consumed = 0;
  for (;;) {
    std::size_t open = text.find(kOpen, consumed);
    if (open == std::string_view::npos) {
      // Keep a tail that could be the start of an opening tag.
      return text.size() > kOpen.size() ? std::max(consumed, text.size() - kOpen.size()) : consumed;
    }
    std::size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) return open;
    std::string_view element = text.substr(open + kOpen.size(), close - open - kOpen.size());
    consumed = close + kClose.size();
    std::size_t name_open = element.find(kNameOpen);
    if (name_open == std::string_view::npos) continue;
    std::size_t start = name_open + kNameOpen.size();
    std::size_t name_close = element.find(kNameClose, start);
    if (name_close == std::string_view::npos) continue;
    std::string relative = relative_to_output(unescape_xml(element.substr(start, name_close - start)), output_directory);
    auto index = directory_index(relative);
    if (index && *index >= first_index) out.insert(std::move(relative));
  }
}

}  // namespace

std::set<std::string> finished_files_in_report(std::string_view report, std::string_view output_directory) {
  std::set<std::string> files;
  take_elements(report, output_directory, 0, files);
  return files;
}

Result<std::optional<std::set<std::string>>, PhotoRecError> read_finished_files(platform::Env& env,
                                                                                const std::string& output_directory,
                                                                                std::uint64_t first_index) {
  std::string path = platform::join_path(platform::join_path(output_directory, "recovered.1"), "report.xml");
  auto fd = env.open(path, platform::OpenOptions::read_only());
  if (!fd.ok()) {
    if (fd.error().kind == platform::IoErrorKind::NotFound) return std::optional<std::set<std::string>>();
    return Err(PhotoRecError::io_at("read PhotoRec carve report", path, std::move(fd).error()));
  }
  // Streamed: a long run's report grows by a few hundred bytes a file.
  std::set<std::string> files;
  std::string pending;
  char buffer[65536];
  std::uint64_t offset = 0;
  for (;;) {
    auto n = env.read_at(*fd, buffer, sizeof buffer, offset);
    if (!n.ok()) return Err(PhotoRecError::io_at("read PhotoRec carve report", path, std::move(n).error()));
    if (*n == 0) break;
    offset += *n;
    pending.append(buffer, *n);
    pending.erase(0, take_elements(pending, output_directory, first_index, files));
  }
  return std::optional<std::set<std::string>>(std::move(files));
}

}  // namespace holven::engines
