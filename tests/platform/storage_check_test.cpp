// SPDX-License-Identifier: Apache-2.0
// The search for storage in use behind a controller, on small fake sysfs,
// /proc and /dev trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_sysfs.h"
#include "platform/linux/storage_check.h"
#include "support/temp_dir.h"

namespace korvfw {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The filesystems not checked, as "MOUNT_POINT: TYPE SOURCE" joined by "; ".
std::string unchecked_text(const StorageBehind& found) {
    // Entries are joined with "; " between them only, so an empty list gives "" and a single mount
    // gives just "MOUNT_POINT: TYPE SOURCE".
    std::string text;
    for (const UncheckedMount& mount : found.unchecked) {
        if (!text.empty()) {
            text += "; ";
        }
        text += mount.mount_point;
        text += ": ";
        // The expected texts show that what holds the type and the source separated by a blank, as
        // in "zfs rpool/ROOT/debian".
        text += mount.what;
    }
    return text;
}

// Each case builds its own devices on a fresh tree, over the same local disk and system mount
// table, and checks what is found, how it is in use and which filesystems went unchecked.
TEST(StorageBehind, IsFoundDirectlyThroughHubsLinksStacksSwapAndLoops) {
    struct Case {
        const char* name;
        // Builds the devices and returns the mount table's extra lines.
        Mounts (*setup)(FakeSysfs&);
        // The mount point or swap device expected in found.what; empty means nothing behind the
        // function is in use.
        std::string what;
        // Picks StorageUse::swap over StorageUse::mounted when what is not empty.
        bool swap = false;
        // The expected unchecked_text of the result, empty when every filesystem could be traced.
        std::string unchecked_root = "";
    };
    const Case cases[] = {
        {"none", [](FakeSysfs&) { return Mounts{}; }, ""},
        {"a USB disk on the controller, a blank in its mount point",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb1"), "8:17");
             // The mount point is written with the mount table's octal escape \040, and the
             // expected "/media/my stick" shows it decoded to a blank.
             return Mounts{{"8:17", "/media/my\\040stick", "vfat", "/dev/sdb1"}};
         },
         "/media/my stick"},
        {"through a USB hub",
         [](FakeSysfs& s) {
             // The disk sits one level deeper, under a hub, and is still found under the
             // function's directory.
             s.add_block(std::string(FUNCTION_DIR) + "/" + USB_DISK_BEHIND_HUB + "/sdc1", "8:33");
             return Mounts{{"8:33", "/mnt", "ext4", "/dev/sdc1"}};
         },
         "/mnt"},
        {"a disk on another controller",
         [](FakeSysfs& s) {
             // The same disk layout under another controller's directory must not be reported.
             s.add_block(std::string(OTHER_DIR) + "/" + USB_DISK + "/sdb1", "8:17");
             return Mounts{{"8:17", "/mnt", "ext4", "/dev/sdb1"}};
         },
         ""},
        {"a block device that is not mounted",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb1"), "8:17");
             // A device behind the function with no mount, swap or holder is not in use.
             return Mounts{};
         },
         ""},
        {"device-mapper over a partition of a USB disk",
         [](FakeSysfs& s) {
             const fs::path part = s.add_block(behind("sdb1"), "8:17");
             const fs::path dm = s.add_block("devices/virtual/block/dm-0", "254:0");
             s.slaves(dm, {part});
             // The mount names dm-0's number 254:0, not the partition's, so the search has to go
             // down dm-0's slaves to reach sdb1.
             return Mounts{{"254:0", "/home", "ext4", "/dev/mapper/crypt"}};
         },
         "/home"},
        {"an anonymous device whose source names the partition (btrfs)",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb1"), "8:17");
             // The device number 0:45 matches no block device, so the search falls back to the
             // source path /dev/sdb1.
             return Mounts{{"0:45", "/data", "btrfs", "/dev/sdb1"}};
         },
         "/data"},
        {"btrfs on LUKS on a USB disk, the root, its source a /dev/mapper link",
         [](FakeSysfs& s) {
             const fs::path part = s.add_block(behind("sdb2"), "8:18");
             const fs::path dm = s.add_block("devices/virtual/block/dm-1", "254:1");
             s.slaves(dm, {part});
             // The source /dev/mapper/root is a link, resolved to dm-1 and then down its slaves to
             // sdb2.
             s.dev_link("mapper/root", "../dm-1");
             return Mounts{{"0:46", "/", "btrfs", "/dev/mapper/root"}};
         },
         "/"},
        {"a /dev/disk/by-uuid source",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb1"), "8:17");
             // A by-uuid link two directories deep resolves to sdb1 just like a mapper link.
             s.dev_link("disk/by-uuid/0b5e-41c2", "../../sdb1");
             return Mounts{{"0:47", "/srv", "btrfs", "/dev/disk/by-uuid/0b5e-41c2"}};
         },
         "/srv"},
        {"btrfs on md over a local disk and a USB disk",
         [](FakeSysfs& s) {
             const fs::path local = s.add_block(
                 "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1",
                 "8:1");
             const fs::path usb = s.add_block(behind("sdb1"), "8:17");
             const fs::path md = s.add_block("devices/virtual/block/md127", "9:127");
             // One member behind the function is enough for the whole array's mount to count, even
             // with the other member on a local disk.
             s.slaves(md, {local, usb});
             s.dev_link("md/data", "../md127");
             return Mounts{{"0:48", "/var", "btrfs", "/dev/md/data"}};
         },
         "/var"},
        {"device-mapper on md on LUKS, three levels down",
         [](FakeSysfs& s) {
             const fs::path usb = s.add_block(behind("sdb1"), "8:17");
             const fs::path crypt = s.add_block("devices/virtual/block/dm-2", "254:2");
             s.slaves(crypt, {usb});
             const fs::path md = s.add_block("devices/virtual/block/md1", "9:1");
             s.slaves(md, {crypt});
             const fs::path lv = s.add_block("devices/virtual/block/dm-3", "254:3");
             s.slaves(lv, {md});
             // Three levels of slaves, dm-3 to md1 to dm-2 to sdb1, must all be walked to reach
             // the disk.
             return Mounts{{"254:3", "/opt", "xfs", "/dev/mapper/vg-opt"}};
         },
         "/opt"},
        {"a multi-device btrfs whose source is its local device",
         [](FakeSysfs& s) {
             const fs::path local = s.add_block(
                 "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda3",
                 "8:3");
             const fs::path usb = s.add_block(behind("sdb1"), "8:17");
             // The filesystem's registered member list brings in the USB member although the
             // source names only the local sda3; the second, empty registration must not disturb
             // the match.
             s.btrfs("5d1ac0e4-4f0c-4a4e-9f51-0c9b1a0a9f2e", {local, usb});
             s.btrfs("1f1e0d0c-0000-4000-8000-000000000000", {});
             return Mounts{{"0:49", "/pool", "btrfs", "/dev/sda3"}};
         },
         "/pool"},
        {"swap on a USB disk",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb2"), "8:18");
             // For swap, what is the swap device itself rather than a mount point.
             s.swaps({{"/dev/sdb2", "partition"}});
             return Mounts{};
         },
         "/dev/sdb2", true},
        {"a swap file on the local disk",
         [](FakeSysfs& s) {
             // A swap file is not a partition, so no device behind the function is involved and
             // nothing is reported.
             s.swaps({{"/swap\\040file", "file"}});
             return Mounts{};
         },
         ""},
        {"a loop-mounted file on a USB disk, named by the loop's mount",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb1"), "8:17");
             const fs::path loop = s.add_block("devices/virtual/block/loop0", "7:0");
             fs::create_directories(loop / "loop");
             write_file(loop / "loop/backing_file", "/media/usb/images/disk.img\n");
             // The loop's backing file lies under /media/usb, which is mounted from sdb1, so the
             // loop's mount point /mnt/image is what gets reported.
             return Mounts{{"7:0", "/mnt/image", "ext4", "/dev/loop0"},
                           {"8:17", "/media/usb", "vfat", "/dev/sdb1"}};
         },
         "/mnt/image"},
        {"a zfs root cannot be checked",
         [](FakeSysfs&) {
             // A zfs source names no block device, so the root is listed as unchecked and nothing
             // counts as in use.
             return Mounts{{"0:50", "/", "zfs", "rpool/ROOT/debian"}};
         },
         "", false, "/: zfs rpool/ROOT/debian"},
        {"a network root cannot be checked",
         [](FakeSysfs&) {
             return Mounts{{"0:51", "/", "nfs4", "10.0.0.2:/srv/root"}};
         },
         "", false, "/: nfs4 10.0.0.2:/srv/root"},
        {"a root in memory has nothing to check",
         [](FakeSysfs&) {
             // A tmpfs root holds no storage and is neither reported nor listed as unchecked.
             return Mounts{{"0:52", "/", "tmpfs", "tmpfs"}};
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs sysfs;
        // A local NVMe partition that no case expects to see reported.
        sysfs.add_block("devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2", "259:2");
        // The case's mounts are appended after the system mounts, so each case is checked against
        // a full table.
        Mounts table(std::begin(SYSTEM_MOUNTS), std::end(SYSTEM_MOUNTS));
        for (auto& extra : c.setup(sysfs)) {
            table.push_back(extra);
        }
        sysfs.mounts(table);
        const StorageBehind found = storage_behind_function(sysfs.paths(), FUNCTION);
        EXPECT_EQ(found.what, c.what);
        // Derived from the case: "swap on a USB disk" has a what and swap set, so swap; "none" has
        // an empty what, so none.
        const StorageUse use = c.what.empty() ? StorageUse::none
                               : c.swap       ? StorageUse::swap
                                              : StorageUse::mounted;
        EXPECT_EQ(found.use, use);
        EXPECT_EQ(unchecked_text(found), c.unchecked_root);
    }
}

// A disk behind the controller that is in use without being mounted here,
// and the line that refuses the controller for it.
TEST(StorageBehind, ADiskUsedWithoutAMountHereIsInUse) {
    struct Case {
        const char* name;
        void (*setup)(FakeSysfs&);
        StorageUse use;
        // The refusal text is compared only when use is not none.
        std::string line;  // empty: nothing in use
    };
    const Case cases[] = {
        {"a member of an md array",
         [](FakeSysfs& s) {
             const fs::path usb = s.add_block(behind("sdb1"), "8:17");
             const fs::path md = s.add_block("devices/virtual/block/md127", "9:127");
             s.slaves(md, {usb});
             s.holders(usb, {md});
             fs::create_directories(md / "md");
             // With a holders link and an array_state of "clean", the partition counts as an array
             // member.
             write_file(md / "md/array_state", "clean\n");
         },
         StorageUse::array_member,
         "/dev/sdb1 on storage behind 0000:03:00.0 is a member of the md array md127; stop the "
         "array and run the update again\n"},
        {"an md array found only through its slaves/",
         [](FakeSysfs& s) {
             const fs::path usb = s.add_block(behind("sdb1"), "8:17");
             // With no holders link and no array_state, the slaves link from md0 alone still names
             // the array.
             s.slaves(s.add_block("devices/virtual/block/md0", "9:0"), {usb});
         },
         StorageUse::array_member,
         "/dev/sdb1 on storage behind 0000:03:00.0 is a member of the md array md0; stop the "
         "array and run the update again\n"},
        {"an md array only assembled, not started",
         [](FakeSysfs& s) {
             const fs::path usb = s.add_block(behind("sdb1"), "8:17");
             const fs::path md = s.add_block("devices/virtual/block/md127", "9:127");
             s.holders(usb, {md});
             fs::create_directories(md / "md");
             // An array_state of "inactive" means the array is not in use, so the member is free.
             write_file(md / "md/array_state", "inactive\n");
         },
         StorageUse::none, ""},
        {"an active LVM volume",
         [](FakeSysfs& s) {
             const fs::path usb = s.add_block(behind("sdb2"), "8:18");
             const fs::path dm = s.add_block("devices/virtual/block/dm-0", "254:0");
             s.holders(usb, {dm});
             fs::create_directories(dm / "dm");
             // The dm/name value appears in parentheses in the refusal line.
             write_file(dm / "dm/name", "vg-data\n");
         },
         StorageUse::device_mapper,
         "/dev/sdb2 on storage behind 0000:03:00.0 is in use by the device-mapper device dm-0 "
         "(vg-data); close it or deactivate its volume group and run the update again\n"},
        {"a whole disk under bcache",
         [](FakeSysfs& s) {
             const fs::path usb = s.add_block(std::string(FUNCTION_DIR) + "/" + USB_DISK, "8:16");
             // The whole disk sdb (8:16), not a partition, is held, and the refusal names the
             // holder bcache0.
             s.holders(usb, {s.add_block("devices/virtual/block/bcache0", "251:0")});
         },
         StorageUse::held_by_device,
         "/dev/sdb on storage behind 0000:03:00.0 is in use by the block device bcache0; stop it "
         "and run the update again\n"},
        {"a device-mapper device on a disk elsewhere",
         [](FakeSysfs& s) {
             const fs::path other =
                 s.add_block(std::string(OTHER_DIR) + "/" + USB_DISK + "/sdb1", "8:17");
             const fs::path dm = s.add_block("devices/virtual/block/dm-0", "254:0");
             s.holders(other, {dm});
             // The holder sits on a disk under another controller, so nothing behind the function
             // is in use.
             s.slaves(dm, {other});
         },
         StorageUse::none, ""},
        {"a virtual machine's raw disk",
         [](FakeSysfs& s) {
             s.add_block(std::string(FUNCTION_DIR) + "/" + USB_DISK, "8:16");
             s.process("1", "systemd");
             s.open_file("1", 3, "/dev/nvme0n1");
             s.process("4242", "qemu-system-x86");
             s.open_file("4242", 0, "/dev/null");
             // Only the open /dev/sdb of process 4242 counts; the /dev/null and local-disk
             // descriptors of the other processes are passed over.
             s.open_file("4242", 17, "/dev/sdb");
         },
         StorageUse::open,
         "/dev/sdb on storage behind 0000:03:00.0 is held open by process 4242 "
         "(qemu-system-x86); stop it and run the update again\n"},
        {"swap on a partition",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb2"), "8:18");
             s.swaps({{"/dev/sdb2", "partition"}});
         },
         StorageUse::swap,
         "Swap space /dev/sdb2 is on storage behind 0000:03:00.0; turn it off (swapoff) and run "
         "the update again\n"},
        {"mounted only in a container's mount namespace",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb1"), "8:17");
             s.mount_namespace("self", "mnt:[4026531841]");
             s.process("1", "systemd");
             // This namespace is the same as self's, so its table is not read: the /not-seen mount
             // must not be reported.
             s.mount_namespace("1", "mnt:[4026531841]", {{"8:17", "/not-seen", "ext4", "x"}});
             s.process("2", "kthreadd");  // its namespace cannot be read
             s.process("900", "sh");
             s.mount_namespace("900", "mnt:[4026532301]", {{"259:2", "/", "ext4", "/dev/x"}});
             s.process("3100", "postgres");
             s.mount_namespace("3100", "mnt:[4026532417]",
                               {{"0:61", "/", "overlay", "overlay"},
                                {"8:17", "/var/lib/postgresql", "ext4", "/dev/sdb1"}});
             s.process("3101", "postgres");
             // Processes 3100 and 3101 share a namespace, and the refusal names 3100, the first
             // one read.
             s.mount_namespace("3101", "mnt:[4026532417]");  // the same namespace, not read
         },
         StorageUse::mounted_elsewhere,
         "/var/lib/postgresql is mounted from storage behind 0000:03:00.0 in the mount namespace "
         "of process 3100 (postgres); unmount it there and run the update again\n"},
        {"a disk behind, mounted nowhere and held by nothing",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb1"), "8:17");
             s.process("4242", "qemu-system-x86");
             // An open device that is not behind the function does not count.
             s.open_file("4242", 17, "/dev/sdc");
         },
         StorageUse::none, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs sysfs;
        sysfs.add_block("devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", "259:0");
        // Every system mount except the last one is loaded here.
        sysfs.mounts({std::begin(SYSTEM_MOUNTS), std::end(SYSTEM_MOUNTS) - 1});
        c.setup(sysfs);
        const StorageBehind found = storage_behind_function(sysfs.paths(), FUNCTION);
        EXPECT_EQ(found.use, c.use);
        if (c.use != StorageUse::none) {
            // Checked only when something is in use, since the refusal text describes that use.
            EXPECT_EQ(storage_refusal(found, FUNCTION), c.line);
        }
    }
}

// Filesystems on no block device found are listed, except those that hold
// no storage; an overlay is followed to the mounts that hold its folders.
TEST(StorageBehind, FilesystemsOnNoDeviceFoundAreListedAndOverlaysFollowed) {
    FakeSysfs sysfs;
    sysfs.add_block("devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2", "259:2");
    Mounts table(std::begin(SYSTEM_MOUNTS), std::end(SYSTEM_MOUNTS));
    const Mounts more = {
        {"0:70", "/srv/share", "nfs4", "10.0.0.2:/export"},
        {"0:71", "/sys/fs/cgroup", "cgroup2", "cgroup2"},
        {"0:72", "/run/user/1000/gvfs", "fuse.gvfsd-fuse", "gvfsd-fuse"},
        {"0:73", "/var/lib/docker/overlay2/a/merged", "overlay", "overlay",
         "rw,lowerdir=/var/lib/docker/overlay2/l/X:/var/lib/docker/overlay2/l/Y,upperdir=/var/"
         "lib/docker/overlay2/a/diff,workdir=/var/lib/docker/overlay2/a/work"},
        {"0:74", "/mnt/tank", "zfs", "tank/data"},
        // Covered by the later mount on the same point.
        {"0:75", "/mnt/old", "cifs", "//nas/old"},
        {"0:25", "/mnt/old", "tmpfs", "tmpfs"},
    };
    table.insert(table.end(), more.begin(), more.end());
    sysfs.mounts(table);
    StorageBehind found = storage_behind_function(sysfs.paths(), FUNCTION);
    EXPECT_EQ(found.use, StorageUse::none);
    // Only nfs and zfs are listed: cgroup2 and the gvfs fuse mount hold no storage, the Docker
    // overlay is followed to its folders, and the cifs mount is covered by the later tmpfs mount
    // on /mnt/old.
    EXPECT_EQ(unchecked_text(found), "/srv/share: nfs4 10.0.0.2:/export; /mnt/tank: zfs tank/data");

    // An overlay whose upper folder is on a USB stick behind the controller.
    sysfs.add_block(behind("sdb1"), "8:17");
    sysfs.mounts({SYSTEM_MOUNTS[2],
                  {"0:76", "/merged", "overlay", "overlay",
                   "rw,lowerdir=/usr/lower,upperdir=/media/usb/upper,workdir=/media/usb/work"},
                  {"8:17", "/media/usb", "ext4", "/dev/sdb1"}});
    found = storage_behind_function(sysfs.paths(), FUNCTION);
    EXPECT_EQ(found.use, StorageUse::mounted);
    EXPECT_EQ(found.what, "/merged");

    // A container's root: an overlay whose folders are in no mount of its table.
    sysfs.mounts({{"0:77", "/", "overlay", "overlay",
                   "rw,lowerdir=/var/lib/docker/overlay2/l/X,upperdir=/var/lib/docker/a/diff"}});
    found = storage_behind_function(sysfs.paths(), FUNCTION);
    // The overlay cannot be followed, so it is listed under its type and source.
    EXPECT_EQ(unchecked_text(found), "/: overlay overlay");
}

TEST(StorageBehind, NothingIsFoundWithoutTheFunctionOrTheTables) {
    FakeSysfs sysfs;
    sysfs.add_block(behind("sdb1"), "8:17");
    sysfs.mounts({{"8:17", "/mnt", "ext4", "/dev/sdb1"}});
    // The same mounted disk is not found when a function other than the one it sits behind is
    // named.
    EXPECT_EQ(storage_behind_function(sysfs.paths(), "0000:07:00.0").what, "");
    KernelPaths no_proc = sysfs.paths();
    // Pointing proc at a directory that does not exist leaves no mount table to read, so nothing
    // is found.
    no_proc.proc = (sysfs.root() / "absent").string();
    EXPECT_EQ(storage_behind_function(no_proc, FUNCTION).what, "");
}

TEST(StorageBehind, SlavesThatLoopEndTheSearch) {
    FakeSysfs sysfs;
    const fs::path a = sysfs.add_block("devices/virtual/block/dm-5", "254:5");
    const fs::path b = sysfs.add_block("devices/virtual/block/dm-6", "254:6");
    sysfs.slaves(a, {b});
    // dm-5 and dm-6 name each other as slaves, a cycle.
    sysfs.slaves(b, {a});
    sysfs.mounts({{"254:5", "/x", "ext4", "/dev/dm-5"}});
    // The search must end on the cycle and report nothing, since neither device lies behind the
    // function.
    EXPECT_EQ(storage_behind_function(sysfs.paths(), FUNCTION).what, "");
}
}  // namespace
}  // namespace korvfw
