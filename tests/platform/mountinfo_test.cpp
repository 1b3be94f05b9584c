// The one parser of /proc/self/mountinfo: fields, optional tags, escapes,
// and lines of another shape skipped.
#include "platform/mountinfo.h"

#include <gtest/gtest.h>

namespace holven::platform {
namespace {

TEST(Mountinfo, FieldsAndEscapes) {
  // Octal escapes stand for characters that would break the fields apart: \040 is a space and \134
  // a backslash. The last line has no newline but still counts.
  const std::string text =
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
      "90 28 7:1 / /media/my\\040disk rw,nosuid shared:5 master:1 - fuseblk /dev/loop1 rw,user_id=0\n"
      "91 28 7:1 /photos /srv/bind\\134x ro - fuseblk /dev/loop1 rw\n"
      "garbage line\n"
      "92 28 0:50 / /tmp rw - tmpfs tmpfs rw";
  std::vector<MountEntry> m = parse_mountinfo(text);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], (MountEntry{254, 0, "/", "/", "rw,relatime", "ext4", "/dev/vda", "rw,discard", 28}));
  // The tags before the lone "-" are dropped whatever their number, and the mount's own id, 90,
  // comes last.
  EXPECT_EQ(m[1], (MountEntry{7, 1, "/", "/media/my disk", "rw,nosuid", "fuseblk", "/dev/loop1", "rw,user_id=0", 90}));
  EXPECT_EQ(m[2].mount_point, "/srv/bind\\x");
  EXPECT_EQ(m[2].root, "/photos");
  // "\9" is not an octal escape, so it stays as written.
  EXPECT_EQ(unescape_mount_text("a\\011b\\012c\\9"), "a\tb\nc\\9");
}

}  // namespace
}  // namespace holven::platform
