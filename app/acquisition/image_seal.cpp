/*
 * Makes a finished image file read-only, proves that the mark held, and can take it away again.
 * The shared helper tries the file mode first and turns to the NTFS attribute word only when write
 * bits are still there afterwards. Its failure carries a flag that separates a file system taking
 * neither mark from a step that merely failed. Sealing a real image passes on just the message,
 * while the workspace check runs the same helper on a scratch file and refuses only on the flag.
 */
#include "app/acquisition/image_seal.h"

#include "app/storage/storage_error.h"
#include "platform/read_only_mark.h"

namespace holven::acquisition {
namespace {

using platform::kWriteBits;
constexpr std::string_view kSealFailed = "Could not make the completed image read-only: ";

// Why a seal failed: the file system took no mark (`unmarkable`), or a step
// failed on its own.
struct SealFailure {
  std::string message;
  bool unmarkable = false;
};

Result<void, SealFailure> seal(platform::Env& env, const platform::Fd& image) {
  auto failed = [](std::string cause, bool unmarkable = false) {
    return Err(SealFailure{std::string(kSealFailed) + cause, unmarkable});
  };
  // The handle is inspected before anything changes, so a directory or a device is refused with
  // its permissions untouched.
  auto info = env.stat(image);
  if (!info.ok()) {
    return Err(SealFailure{"Could not inspect the completed image handle: " + platform::os_error_text(info.error())});
  }
  if (!info.value().is_regular()) {
    return Err(SealFailure{"The completed image handle is not a regular non-reparse file"});
  }
  if (auto made = env.make_read_only(image); !made.ok()) return failed(platform::os_error_text(made.error()));
  // Success of the call above proves nothing where the mode is ignored, so it is read again: 0444
  // counts as sealed here, 0644 goes on to the attribute word.
  auto after = env.stat(image);
  if (!after.ok()) return failed(platform::os_error_text(after.error()));
  if ((after.value().mode & kWriteBits) == 0) return {};

  // The mode did not stick: the file system keeps its own attribute word.
  auto attributes = env.ntfs_attributes(image);
  if (!attributes.ok()) return failed(platform::os_error_text(attributes.error()));
  if (!attributes.value()) return failed("the file system kept its write permissions", true);
  // The bit is added to the word just read, so the other attributes survive: 0x20 becomes 0x21.
  if (auto set = env.set_ntfs_attributes(image, *attributes.value() | kNtfsReadOnlyBit); !set.ok()) {
    return failed(platform::os_error_text(set.error()));
  }
  auto check = image_is_sealed(env, image);
  if (!check.ok()) return failed(platform::os_error_text(check.error()));
  if (!check.value()) return failed("the read-only attribute did not stick", true);
  return {};
}

}  // namespace

Result<void, std::string> seal_completed_image(platform::Env& env, const platform::Fd& image) {
  auto sealed = seal(env, image);
  if (!sealed.ok()) return Err(std::move(sealed).error().message);
  return {};
}

Result<void, std::string> check_workspace_takes_seal(platform::Env& env, const std::string& workspace) {
  platform::OpenOptions held;
  held.directory = true;
  auto folder = env.open(workspace, held);
  if (!folder.ok()) return {};
  // A temporary by its form, so that a start killed while asking leaves
  // nothing a sweep of the folder keeps.
  const std::string scratch = ".holven-seal-" + std::to_string(env.process_id()) + ".holven-partial";
  auto file = env.open_at(folder.value(), scratch, platform::OpenOptions::new_private_file());
  if (!file.ok()) return {};
  auto sealed = seal(env, file.value());
  (void)unseal_image(env, file.value());
  file.value().reset();
  (void)env.remove_file_at(folder.value(), scratch);
  if (!sealed.ok() && sealed.error().unmarkable) return Err(std::string(kWorkspaceTakesNoSeal));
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
  // Gives back the owner's write bit alone, so 0444 becomes 0644; a mode that already has it is
  // left as it is.
  if ((info.mode & 0200) == 0) HOLVEN_TRY(env.set_permissions(image, info.mode | 0200));
  return {};
}

}  // namespace holven::acquisition
