// Sealing a finished image where the file system may ignore the mode: the
// seal must read its mark back, fall back on the NTFS read-only attribute,
// and fail rather than report a seal that did not stick.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/acquisition/image_seal.h"
#include "app/records/command_error.h"
#include "platform/forwarding_env.h"
#include "tests/imaging/desktop_fixture.h"

namespace holven::acquisition::testing {
namespace {

// A file system that may ignore fchmod (as ntfs-3g without "permissions"
// does) and may keep an NTFS attribute word, sticking or not.
class ModelEnv final : public platform::ForwardingEnv {
 public:
  ModelEnv() : ForwardingEnv(platform::Env::real()) {}

  Result<void, platform::IoError> make_read_only(const platform::Fd& fd) override {
    if (mode_ignored) return {};
    return base_.make_read_only(fd);
  }
  Result<void, platform::IoError> set_permissions(const platform::Fd& fd, std::uint32_t mode) override {
    if (mode_ignored) return {};
    return base_.set_permissions(fd, mode);
  }
  Result<std::optional<std::uint32_t>, platform::IoError> ntfs_attributes(const platform::Fd&) override {
    return attributes;
  }
  Result<void, platform::IoError> set_ntfs_attributes(const platform::Fd&, std::uint32_t value) override {
    if (attributes && attribute_sticks) attributes = value;
    return {};
  }

  bool mode_ignored = false;
  std::optional<std::uint32_t> attributes;  // none: no such word on this file system
  bool attribute_sticks = true;
};

TEST(ImageSeal, TheMarkIsReadBackAndNeverReportedWhenItDidNotStick) {
  struct Case {
    const char* name;
    bool mode_ignored;
    std::optional<std::uint32_t> attributes;
    bool attribute_sticks;
    std::string message;  // empty: sealed
  };
  const Case cases[] = {
      {"mode sticks", false, std::nullopt, true, ""},
      {"mode ignored, NTFS bit sticks", true, 0x20, true, ""},
      {"mode ignored, NTFS bit ignored", true, 0x20, false,
       "Could not make the completed image read-only: the read-only attribute did not stick"},
      {"mode ignored, no attribute word", true, std::nullopt, true,
       "Could not make the completed image read-only: the file system kept its write permissions"},
  };
  for (const Case& c : cases) {
    holven::testing::TempDir dir;
    std::string path = dir.write("image.img", "data");
    ModelEnv env;
    env.mode_ignored = c.mode_ignored;
    env.attributes = c.attributes;
    env.attribute_sticks = c.attribute_sticks;
    platform::OpenOptions rw;
    rw.access = platform::Access::ReadWrite;
    auto image = must(env.open(path, rw));
    auto sealed = seal_completed_image(env, image);
    EXPECT_EQ(sealed.ok() ? "" : sealed.error(), c.message) << c.name;
    EXPECT_EQ(must(image_is_sealed(env, image)), c.message.empty()) << c.name;
    if (c.message.empty()) {
      // Removal takes the mark away again, whichever it was.
      ASSERT_TRUE(unseal_image(env, image).ok()) << c.name;
      EXPECT_FALSE(must(image_is_sealed(env, image))) << c.name;
    }
  }
}

// A workspace whose drive takes neither mark (exFAT keeps no permissions)
// would image the whole source and then fail to seal it: it is refused
// before, for good, in words; the scratch file it was asked with goes
// either way, and nothing stays marked.
TEST(ImageSeal, AWorkspaceThatTakesNoMarkIsRefusedBeforeAnythingIsImaged) {
  struct Case {
    const char* name;
    bool mode_ignored;
    std::optional<std::uint32_t> attributes;
    bool attribute_sticks;
    std::string message;  // empty: accepted
  };
  const std::string refused =
      "The image workspace's drive cannot make a file read-only (exFAT, for one, keeps no permissions), so the "
      "completed image could not be protected from changes: such a drive is unsupported as an image workspace. "
      "Choose a folder for the image workspace on a drive whose file system keeps a read-only mark (ext4, XFS, "
      "btrfs or NTFS)";
  const Case cases[] = {
      {"mode sticks", false, std::nullopt, true, ""},
      {"mode ignored, NTFS bit sticks", true, 0x20, true, ""},
      {"mode ignored, NTFS bit ignored", true, 0x20, false, refused},
      {"mode ignored, no attribute word (exFAT)", true, std::nullopt, true, refused},
  };
  for (const Case& c : cases) {
    holven::testing::TempDir dir;
    ModelEnv env;
    env.mode_ignored = c.mode_ignored;
    env.attributes = c.attributes;
    env.attribute_sticks = c.attribute_sticks;
    auto checked = check_workspace_takes_seal(env, dir.path());
    EXPECT_EQ(checked.ok() ? "" : checked.error(), c.message) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.name;
    if (env.attributes) {
      EXPECT_EQ(*env.attributes & kNtfsReadOnlyBit, 0u) << c.name;
    }
  }
  EXPECT_FALSE(records::classify_error_message_str(refused).retryable);
}

TEST(ImageSeal, DirectoriesAreRefused) {
  holven::testing::TempDir dir;
  platform::OpenOptions directory;
  directory.directory = true;
  auto folder = must(platform::Env::real().open(dir.path(), directory));
  EXPECT_EQ(error_of(seal_completed_image(platform::Env::real(), folder)),
            "The completed image handle is not a regular non-reparse file");
}

}  // namespace
}  // namespace holven::acquisition::testing
