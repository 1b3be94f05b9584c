#include "app/acquisition/image_seal.h"

#include "app/storage/storage_error.h"
#include "platform/read_only_mark.h"

namespace holven::acquisition {
namespace {

using platform::kWriteBits;
constexpr std::string_view kSealFailed = "Could not make the completed image read-only: ";

}  // namespace

Result<void, std::string> seal_completed_image(platform::Env& env, const platform::Fd& image) {
  auto info = env.stat(image);
  if (!info.ok()) return Err("Could not inspect the completed image handle: " + platform::os_error_text(info.error()));
  if (!info.value().is_regular()) return Err(std::string("The completed image handle is not a regular non-reparse file"));
  if (auto made = env.make_read_only(image); !made.ok()) {
    return Err(std::string(kSealFailed) + platform::os_error_text(made.error()));
  }
  auto after = env.stat(image);
  if (!after.ok()) return Err(std::string(kSealFailed) + platform::os_error_text(after.error()));
  if ((after.value().mode & kWriteBits) == 0) return {};

  // The mode did not stick: the file system keeps its own attribute word.
  auto attributes = env.ntfs_attributes(image);
  if (!attributes.ok()) return Err(std::string(kSealFailed) + platform::os_error_text(attributes.error()));
  if (!attributes.value()) return Err(std::string(kSealFailed) + "the file system kept its write permissions");
  if (auto set = env.set_ntfs_attributes(image, *attributes.value() | kNtfsReadOnlyBit); !set.ok()) {
    return Err(std::string(kSealFailed) + platform::os_error_text(set.error()));
  }
  auto check = image_is_sealed(env, image);
  if (!check.ok()) return Err(std::string(kSealFailed) + platform::os_error_text(check.error()));
  if (!check.value()) return Err(std::string(kSealFailed) + "the read-only attribute did not stick");
  return {};
}

Result<bool, platform::IoError> image_is_sealed(platform::Env& env, const platform::Fd& image) {
  return platform::has_read_only_mark(env, image);
}

Result<void, platform::IoError> unseal_image(platform::Env& env, const platform::Fd& image) {
  HOLVEN_TRY_ASSIGN(platform::FileInfo info, env.stat(image));
  HOLVEN_TRY_ASSIGN(std::optional<std::uint32_t> attributes, env.ntfs_attributes(image));
  if (attributes && (*attributes & kNtfsReadOnlyBit) != 0) {
    HOLVEN_TRY(env.set_ntfs_attributes(image, *attributes & ~kNtfsReadOnlyBit));
  }
  if ((info.mode & 0200) == 0) HOLVEN_TRY(env.set_permissions(image, info.mode | 0200));
  return {};
}

}  // namespace holven::acquisition
