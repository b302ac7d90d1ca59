// The mount table's lines as the simulator's watchdog and the tests read them.

#include "mountinfo.h"

#include <gtest/gtest.h>

using simkernel::mount_id_at;
using simkernel::parse_mountinfo_line;

TEST(Mountinfo, LineGivesItsIdAndUnescapedMountPoint) {
    struct line_case {
        std::string line;
        std::optional<std::string> id, mount_point;
    };
    const std::vector<line_case> cases{
        {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw", "36", "/mnt2"},
        {"40 22 0:45 / /tmp/a\\040b\\011c\\134d rw - fuse x rw", "40", "/tmp/a b\tc\\d"},
        // An escape cut short, or of digits that are not octal, stays as written.
        {"41 22 0:45 / /tmp/x\\04 rw", "41", "/tmp/x\\04"},
        {"42 22 0:45 / /tmp/y\\089 rw", "42", "/tmp/y\\089"},
        {"43  22   0:45 / /spaced", "43", "/spaced"},
        {"44 22 0:45 /", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.line);
        auto entry = parse_mountinfo_line(c.line);
        ASSERT_EQ(entry.has_value(), c.id.has_value());
        if (!entry) continue;
        EXPECT_EQ(entry->id, *c.id);
        EXPECT_EQ(entry->mount_point, *c.mount_point);
    }
}

// The topmost mount at a path is the last line naming it; a path only some mount point begins
// with, or only its escaped spelling, is not mounted.
TEST(Mountinfo, IdOfTheTopmostMountAtAPath) {
    const std::string table = "22 1 0:21 / / rw - ext4 /dev/sda rw\n"
                              "50 22 0:45 / /tmp/m rw - fuse a rw\n"
                              "51 22 0:46 / /tmp/m\\040n rw - fuse b rw\n"
                              "52 50 0:47 / /tmp/m rw - fuse c rw\n"
                              "broken\n"
                              "53 22 0:48 / /tmp/mm rw - fuse d rw";
    EXPECT_EQ(mount_id_at(table, "/tmp/m"), "52");
    EXPECT_EQ(mount_id_at(table, "/tmp/m n"), "51");
    EXPECT_EQ(mount_id_at(table, "/tmp/mm"), "53");
    EXPECT_EQ(mount_id_at(table, "/"), "22");
    EXPECT_EQ(mount_id_at(table, "/tmp"), std::nullopt);
    EXPECT_EQ(mount_id_at(table, "/tmp/m\\040n"), std::nullopt);
    EXPECT_EQ(mount_id_at("", "/"), std::nullopt);
}
