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

TEST(StorageBehind, IsFoundDirectlyThroughHubsLinksStacksSwapAndLoops) {
    struct Case {
        const char* name;
        // Builds the devices and returns the mount table's extra lines.
        Mounts (*setup)(FakeSysfs&);
        std::string what;
        bool swap = false;
        std::string unchecked_root = "";
    };
    const Case cases[] = {
        {"none", [](FakeSysfs&) { return Mounts{}; }, ""},
        {"a USB disk on the controller, a blank in its mount point",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb1"), "8:17");
             return Mounts{{"8:17", "/media/my\\040stick", "vfat", "/dev/sdb1"}};
         },
         "/media/my stick"},
        {"through a USB hub",
         [](FakeSysfs& s) {
             s.add_block(std::string(FUNCTION_DIR) + "/" + USB_DISK_BEHIND_HUB + "/sdc1", "8:33");
             return Mounts{{"8:33", "/mnt", "ext4", "/dev/sdc1"}};
         },
         "/mnt"},
        {"a disk on another controller",
         [](FakeSysfs& s) {
             s.add_block(std::string(OTHER_DIR) + "/" + USB_DISK + "/sdb1", "8:17");
             return Mounts{{"8:17", "/mnt", "ext4", "/dev/sdb1"}};
         },
         ""},
        {"a block device that is not mounted",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb1"), "8:17");
             return Mounts{};
         },
         ""},
        {"device-mapper over a partition of a USB disk",
         [](FakeSysfs& s) {
             const fs::path part = s.add_block(behind("sdb1"), "8:17");
             const fs::path dm = s.add_block("devices/virtual/block/dm-0", "254:0");
             s.slaves(dm, {part});
             return Mounts{{"254:0", "/home", "ext4", "/dev/mapper/crypt"}};
         },
         "/home"},
        {"an anonymous device whose source names the partition (btrfs)",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb1"), "8:17");
             return Mounts{{"0:45", "/data", "btrfs", "/dev/sdb1"}};
         },
         "/data"},
        {"btrfs on LUKS on a USB disk, the root, its source a /dev/mapper link",
         [](FakeSysfs& s) {
             const fs::path part = s.add_block(behind("sdb2"), "8:18");
             const fs::path dm = s.add_block("devices/virtual/block/dm-1", "254:1");
             s.slaves(dm, {part});
             s.dev_link("mapper/root", "../dm-1");
             return Mounts{{"0:46", "/", "btrfs", "/dev/mapper/root"}};
         },
         "/"},
        {"a /dev/disk/by-uuid source",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb1"), "8:17");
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
             return Mounts{{"254:3", "/opt", "xfs", "/dev/mapper/vg-opt"}};
         },
         "/opt"},
        {"a multi-device btrfs whose source is its local device",
         [](FakeSysfs& s) {
             const fs::path local = s.add_block(
                 "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda3",
                 "8:3");
             const fs::path usb = s.add_block(behind("sdb1"), "8:17");
             s.btrfs("5d1ac0e4-4f0c-4a4e-9f51-0c9b1a0a9f2e", {local, usb});
             s.btrfs("1f1e0d0c-0000-4000-8000-000000000000", {});
             return Mounts{{"0:49", "/pool", "btrfs", "/dev/sda3"}};
         },
         "/pool"},
        {"swap on a USB disk",
         [](FakeSysfs& s) {
             s.add_block(behind("sdb2"), "8:18");
             s.swaps({{"/dev/sdb2", "partition"}});
             return Mounts{};
         },
         "/dev/sdb2", true},
        {"a swap file on the local disk",
         [](FakeSysfs& s) {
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
             return Mounts{{"7:0", "/mnt/image", "ext4", "/dev/loop0"},
                           {"8:17", "/media/usb", "vfat", "/dev/sdb1"}};
         },
         "/mnt/image"},
        {"a zfs root cannot be checked",
         [](FakeSysfs&) {
             return Mounts{{"0:50", "/", "zfs", "rpool/ROOT/debian"}};
         },
         "", false, "zfs rpool/ROOT/debian"},
        {"a network root cannot be checked",
         [](FakeSysfs&) {
             return Mounts{{"0:51", "/", "nfs4", "10.0.0.2:/srv/root"}};
         },
         "", false, "nfs4 10.0.0.2:/srv/root"},
        {"a root in memory has nothing to check",
         [](FakeSysfs&) {
             return Mounts{{"0:52", "/", "tmpfs", "tmpfs"}};
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs sysfs;
        sysfs.add_block("devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2", "259:2");
        Mounts table(std::begin(SYSTEM_MOUNTS), std::end(SYSTEM_MOUNTS));
        for (auto& extra : c.setup(sysfs)) {
            table.push_back(extra);
        }
        sysfs.mounts(table);
        const StorageBehind found = storage_behind_function(sysfs.paths(), FUNCTION);
        EXPECT_EQ(found.what, c.what);
        EXPECT_EQ(found.swap, c.swap);
        EXPECT_EQ(found.unchecked_root, c.unchecked_root);
    }
}

TEST(StorageBehind, NothingIsFoundWithoutTheFunctionOrTheTables) {
    FakeSysfs sysfs;
    sysfs.add_block(behind("sdb1"), "8:17");
    sysfs.mounts({{"8:17", "/mnt", "ext4", "/dev/sdb1"}});
    EXPECT_EQ(storage_behind_function(sysfs.paths(), "0000:07:00.0").what, "");
    KernelPaths no_proc = sysfs.paths();
    no_proc.proc = (sysfs.root() / "absent").string();
    EXPECT_EQ(storage_behind_function(no_proc, FUNCTION).what, "");
}

TEST(StorageBehind, SlavesThatLoopEndTheSearch) {
    FakeSysfs sysfs;
    const fs::path a = sysfs.add_block("devices/virtual/block/dm-5", "254:5");
    const fs::path b = sysfs.add_block("devices/virtual/block/dm-6", "254:6");
    sysfs.slaves(a, {b});
    sysfs.slaves(b, {a});
    sysfs.mounts({{"254:5", "/x", "ext4", "/dev/dm-5"}});
    EXPECT_EQ(storage_behind_function(sysfs.paths(), FUNCTION).what, "");
}
}  // namespace
}  // namespace korvfw
