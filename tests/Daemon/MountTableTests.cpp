// What keelsond backs up on a machine, from a mount table: the file systems of "/" and the homes, and
// never the kernel's, the network's or a destination's.

#include "Daemon/MachineSources.h"

#include <gtest/gtest.h>

namespace kl::daemon {
namespace {

namespace fs = std::filesystem;

// Sixteen lines, of which fifteen are mounts. Some have a "shared:" field before the lone dash and
// some do not, so type and source have to be found from the dash and not by counting columns. In
// the table itself the escapes read \040 and \134: octal for 32, a space, and 92, a backslash.
constexpr char kTable[] = "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                          "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
                          "24 22 0:22 / /sys rw,nosuid shared:2 - sysfs sysfs rw\n"
                          "25 22 0:5 / /dev rw,nosuid shared:8 - devtmpfs udev rw,size=8G\n"
                          "26 22 0:25 / /run rw,nosuid shared:5 - tmpfs tmpfs rw\n"
                          "27 22 8:3 / /home rw,relatime shared:30 - ext4 /dev/sda3 rw\n"
                          "28 22 0:30 / /tmp rw shared:31 - tmpfs tmpfs rw\n"
                          "29 22 8:1 / /boot/efi rw shared:32 - vfat /dev/sda1 rw\n"
                          "30 27 0:40 / /home/ana/remote rw - fuse.sshfs ana@server: rw\n"
                          "31 22 0:41 / /mnt/nfs rw - nfs4 server:/export rw\n"
                          "32 22 8:17 / /media/root/Backups rw - ext4 /dev/sdb1 rw\n"
                          "33 22 8:33 / /media/ana/My\\040Photos rw - exfat /dev/sdc1 rw\n"
                          "34 26 0:50 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
                          "35 22 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
                          "garbage line\n"
                          "36 22 8:49 / /srv\\134odd rw - xfs /dev/sdd1 rw\n";

TEST(MountTable, IsReadWithEscapesAndWithoutWhatIsNoMount) {
    const auto table = parseMountTable(kTable);
    ASSERT_EQ(table.size(), 15u);
    EXPECT_EQ(table.front(), (MountEntry{"/", "ext4", "/dev/sda2"}));
    // Ids run from 22 without a gap, so index 11 is the mount with id 33.
    EXPECT_EQ(table[11].mountPoint, "/media/ana/My Photos");
    EXPECT_EQ(table.back().mountPoint, "/srv\\odd");
    EXPECT_EQ(mountHolding(table, "/home/ana/Documents/a.txt")->mountPoint, "/home");
    // Paths are compared by whole components: "/homework" begins with the letters of "/home" but
    // does not lie in it, so "/" holds it. In the next line the deeper mount wins over "/home".
    EXPECT_EQ(mountHolding(table, "/homework")->mountPoint, "/");
    EXPECT_EQ(mountHolding(table, "/home/ana/remote/x")->type, "fuse.sshfs");
    for (const char* type : {"proc", "sysfs", "tmpfs", "devtmpfs", "nfs4", "cifs", "fuse.sshfs", "squashfs",
                             "overlay", "cgroup2"})
        EXPECT_TRUE(isPseudoOrNetworkFileSystem(type)) << type;
    for (const char* type : {"ext4", "btrfs", "xfs", "vfat", "exfat"})
        EXPECT_FALSE(isPseudoOrNetworkFileSystem(type)) << type;
}

TEST(MountTable, TheSystemAndTheHomesAreBackedUpAndNothingElse) {
    MachineSourcePlan plan;
    plan.table = parseMountTable(kTable);
    // Two homes share the file system at /home and give one source, not two. The third lies on an
    // nfs4 mount and gives none.
    plan.homes = {"/home/ana", "/home/ben", "/mnt/nfs/carl"};
    plan.destinations = {"/media/root/Backups/.keelson-volumes/ABC", "/media/root/Backups"};
    // The last path is cleaned before use: "elsewhere" and ".." cancel out and the closing slash
    // goes, which leaves /home/ben/Videos.
    plan.alsoExcluded = {"/var/lib/keelson/keychain", "/home/ana/.cache", "/elsewhere/../home/ben/Videos/"};
    const auto sources = machineSources(plan);
    ASSERT_EQ(sources.size(), 2u) << "a home on NFS is no data volume of this computer";
    EXPECT_EQ(sources[0].name, "System");
    EXPECT_EQ(sources[0].root, "/");
    EXPECT_EQ(sources[1].name, "home");
    EXPECT_EQ(sources[1].root, "/home");

    // Each once: what lies below an exclusion goes with it.
    const std::vector<fs::path> system{"/boot/efi",
                                       "/dev",
                                       "/home",
                                       "/media/ana/My Photos",
                                       "/media/root/Backups",
                                       "/mnt/nfs",
                                       "/proc",
                                       "/run",
                                       "/snap/core/1",
                                       "/srv\\odd",
                                       "/sys",
                                       "/tmp",
                                       "/var/lib/keelson/keychain"};
    // /run/user/1000/gvfs is missing because /run covers it, and the destination's inner folder
    // because /media/root/Backups does. /home is excluded here since it is a source of its own.
    // The comparison is exact, so the order counts as well.
    EXPECT_EQ(sources[0].exclusions, system);
    // Only exclusions below /home reach this source; the keychain's folder went to the system's
    // list.
    const std::vector<fs::path> home{"/home/ana/.cache", "/home/ana/remote", "/home/ben/Videos"};
    EXPECT_EQ(sources[1].exclusions, home);

    // Homes on the system volume: one source. A destination is never a source, even holding a home.
    plan.table = parseMountTable("1 0 8:2 / / rw - btrfs /dev/sda2 rw\n"
                                 "2 1 8:17 / /media/root/Backups rw - ext4 /dev/sdb1 rw\n");
    // The destinations set above still apply, as the plan is changed and not made anew. The second
    // home lies on one of them and adds no source.
    plan.homes = {"/home/ana", "/media/root/Backups/ana"};
    plan.alsoExcluded.clear();
    const auto single = machineSources(plan);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].root, "/");

    // A system on an overlay (a container) has no data volume of its own.
    plan.table = parseMountTable("1 0 0:50 / / rw - overlay overlay rw\n");
    plan.homes = {"/root"};
    EXPECT_TRUE(machineSources(plan).empty());

    // Folders standing for the data volumes keep the same exclusions.
    plan.folders = {"/tmp/data/", "/srv/other/data"};
    // The table still holds nothing but the overlay, yet both folders become sources: named
    // folders do not depend on the type of their file system.
    plan.alsoExcluded = {"/tmp/data/skip"};
    const auto folders = machineSources(plan);
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].root, "/tmp/data");
    EXPECT_EQ(folders[0].name, "data");
    // Both folders end in "data", so the second gets a number to keep the names apart.
    EXPECT_EQ(folders[1].name, "data 2");
    EXPECT_EQ(folders[0].exclusions, std::vector<fs::path>{"/tmp/data/skip"});
}

} // namespace
} // namespace kl::daemon
