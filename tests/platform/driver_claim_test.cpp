// SPDX-License-Identifier: Apache-2.0
// The kernel driver's detach and re-attach, the driver override, the power
// control and the check for storage behind a controller, on small fake sysfs,
// /proc and /dev trees.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/note.h"
#include "platform/linux/driver_claim.h"
#include "support/temp_dir.h"

namespace korvfw {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr PciLocation CONTROLLER{3, 0, 0};
constexpr const char* FUNCTION = "0000:03:00.0";
// The controller sits behind a root port; another USB controller sits on the root bus.
constexpr const char* FUNCTION_DIR = "devices/pci0000:00/0000:00:1c.0/0000:03:00.0";
constexpr const char* OTHER_DIR = "devices/pci0000:00/0000:00:14.0";
constexpr const char* USB_DISK = "usb3/3-1/3-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
constexpr const char* USB_DISK_BEHIND_HUB =
    "usb3/3-1/3-1.4/3-1.4:1.0/host7/target7:0:0/7:0:0:0/block/sdc";

// The parts of /sys that the claim reads and writes, as the kernel lays them
// out: the device tree, links to it from bus/pci/devices, dev/block and
// class/block, and the drivers' bind and unbind files.
class FakeSysfs {
  public:
    FakeSysfs() {
        add_function(OTHER_DIR);
        add_function(FUNCTION_DIR);
        fs::create_directories(dir_ / "run");
        write_file(dir_ / "bus/pci/drivers_probe", "");
    }

    fs::path root() const { return dir_.path(); }
    KernelPaths paths() const {
        return {dir_.path().string(), (dir_ / "proc").string(), (dir_ / "devnodes").string(),
                (dir_ / "run/korvfw").string()};
    }
    std::string mount_table() const { return (dir_ / "proc/self/mountinfo").string(); }
    fs::path function_dir() const { return dir_ / FUNCTION_DIR; }

    void add_function(const std::string& device_dir) {
        fs::create_directories(dir_ / device_dir / "power");
        write_file(dir_ / device_dir / "power/control", "auto\n");
        write_file(dir_ / device_dir / "driver_override", "(null)\n");
        const fs::path devices = dir_ / "bus/pci/devices";
        fs::create_directories(devices);
        const fs::path target = dir_ / device_dir;
        fs::create_directory_symlink(fs::relative(target, devices), devices / target.filename());
    }

    void bind_driver(const std::string& driver, const std::string& device_dir = FUNCTION_DIR) {
        const fs::path folder = dir_ / "bus/pci/drivers" / driver;
        fs::create_directories(folder);
        fs::remove(dir_ / device_dir / "driver");
        write_file(folder / "bind", "");
        write_file(folder / "unbind", "");
        fs::create_directory_symlink(fs::relative(folder, dir_ / device_dir),
                                     dir_ / device_dir / "driver");
    }

    // What the kernel does on a write to the unbind file of the function's
    // driver: the function's driver link goes.
    void kernel_unbinds(const std::string& device_dir = FUNCTION_DIR) {
        const fs::path link = dir_ / device_dir / "driver";
        std::error_code ec;
        const fs::path driver = fs::read_symlink(link, ec);
        if (!ec && read_file(dir_ / "bus/pci/drivers" / driver.filename() / "unbind") ==
                       fs::path(device_dir).filename().string()) {
            fs::remove(link);
        }
    }

    // A block device at device_dir, known to the kernel as MAJ:MIN.
    fs::path add_block(const std::string& device_dir, const std::string& device) {
        const fs::path target = dir_ / device_dir;
        fs::create_directories(target);
        fs::create_directories(dir_ / "dev/block");
        fs::create_directories(dir_ / "class/block");
        fs::create_directory_symlink(fs::relative(target, dir_ / "dev/block"),
                                     dir_ / "dev/block" / device);
        fs::create_directory_symlink(fs::relative(target, dir_ / "class/block"),
                                     dir_ / "class/block" / target.filename());
        return target;
    }

    // A link in the fake /dev, as udev makes them: /dev/disk/by-uuid/...
    void dev_link(const std::string& name, const std::string& target) {
        const fs::path link = dir_ / "devnodes" / name;
        fs::create_directories(link.parent_path());
        fs::create_directories(dir_ / "devnodes");
        write_file(dir_ / "devnodes" / fs::path(target).filename(), "");
        fs::create_symlink(target, link);
    }

    // <sysfs>/fs/btrfs/UUID/devices: links to the filesystem's block devices.
    void btrfs(const std::string& uuid, const std::vector<fs::path>& devices) {
        const fs::path folder = dir_ / "fs/btrfs" / uuid / "devices";
        fs::create_directories(folder);
        for (const fs::path& device : devices) {
            fs::create_directory_symlink(fs::relative(device, folder), folder / device.filename());
        }
    }

    // <sysfs>/.../block/NAME/slaves/: the devices a stacked device is built on.
    void slaves(const fs::path& device, const std::vector<fs::path>& below) {
        fs::create_directories(device / "slaves");
        for (const fs::path& slave : below) {
            fs::create_directory_symlink(fs::relative(slave, device / "slaves"),
                                         device / "slaves" / slave.filename());
        }
    }

    // /proc/swaps with one area per (name, type).
    void swaps(const std::vector<std::vector<std::string>>& areas) {
        std::string text = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
        for (const auto& a : areas) {
            text += a[0] + "\t\t\t\t" + a[1] + "\t1048572\t\t0\t\t-2\n";
        }
        fs::create_directories(dir_ / "proc");
        write_file(dir_ / "proc/swaps", text);
    }

    // mountinfo lines for (MAJ:MIN, mount point, type, source).
    void mounts(const std::vector<std::vector<std::string>>& entries) {
        fs::create_directories(dir_ / "proc/self");
        std::string text;
        int id = 20;
        for (const auto& e : entries) {
            text += std::to_string(id++) + " 1 " + e[0] + " / " + e[1] +
                    " rw,relatime shared:1 - " + e[2] + " " + e[3] + " rw\n";
        }
        write_file(mount_table(), text);
    }

    std::string file(const std::string& path) const { return read_file(dir_ / path); }

  private:
    TempDir dir_;
};

const std::vector<std::string> SYSTEM_MOUNTS[] = {
    {"0:22", "/proc", "proc", "proc"},
    {"0:25", "/run", "tmpfs", "tmpfs"},
    {"259:2", "/", "ext4", "/dev/nvme0n1p2"},
};

using Mounts = std::vector<std::vector<std::string>>;

std::string behind(const std::string& part) {
    return std::string(FUNCTION_DIR) + "/" + USB_DISK + "/" + part;
}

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

class DriverClaim : public ::testing::Test {
  protected:
    void SetUp() override {
        console_set_sink(&out_);
        note_set_sink(&notes_);
        sysfs_.mounts({SYSTEM_MOUNTS[0], SYSTEM_MOUNTS[1]});
    }
    void TearDown() override {
        console_set_sink(nullptr);
        note_set_sink(nullptr);
    }

    KernelDriverClaim claim() { return KernelDriverClaim(sysfs_.paths()); }
    // A claim on the controller, the fake kernel then acting on its unbind.
    StatusCode claim_on(KernelDriverClaim& driver) {
        const StatusCode status = driver.claim(CONTROLLER);
        sysfs_.kernel_unbinds();
        return status;
    }
    std::string power() { return sysfs_.file(std::string(FUNCTION_DIR) + "/power/control"); }
    std::string override_file() {
        return sysfs_.file(std::string(FUNCTION_DIR) + "/driver_override");
    }
    std::string driver_file(const char* name) {
        return sysfs_.file(std::string("bus/pci/drivers/xhci_hcd/") + name);
    }

    FakeSysfs sysfs_;
    StringSink out_;
    StringSink notes_;
};

TEST_F(DriverClaim, DetachesAndKeepsPoweredThenAttachesAndRestoresSilently) {
    sysfs_.bind_driver("xhci_hcd");
    KernelDriverClaim driver = claim();
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    EXPECT_EQ(driver_file("unbind"), FUNCTION);
    EXPECT_EQ(power(), "on");
    // No driver but one that does not exist may bind during the update.
    EXPECT_EQ(override_file(), KernelDriverClaim::OVERRIDE_NAME);
    EXPECT_EQ(driver_file("bind"), "");
    EXPECT_TRUE(driver.holds(CONTROLLER));

    driver.release(CONTROLLER);
    EXPECT_FALSE(driver.holds(CONTROLLER));
    EXPECT_EQ(driver_file("bind"), FUNCTION);
    EXPECT_EQ(override_file(), "\n");  // cleared, as it was
    EXPECT_EQ(power(), "auto");
    EXPECT_EQ(out_.text, "");
    EXPECT_EQ(notes_.text, "");

    // A second release finds nothing held.
    write_file(sysfs_.root() / "bus/pci/drivers/xhci_hcd/bind", "");
    driver.release(CONTROLLER);
    EXPECT_EQ(driver_file("bind"), "");
}

TEST_F(DriverClaim, AFunctionWithoutDriverIsOnlyKeptPowered) {
    KernelDriverClaim driver = claim();
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    EXPECT_EQ(power(), "on");
    driver.release(CONTROLLER);
    EXPECT_EQ(power(), "auto");

    // Already on, or no runtime power management at all: the power control
    // is not written. No driver may be bound from outside meanwhile.
    write_file(sysfs_.function_dir() / "power/control", "on\n");
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    EXPECT_EQ(override_file(), KernelDriverClaim::OVERRIDE_NAME);
    EXPECT_TRUE(driver.holds(CONTROLLER));
    driver.release(CONTROLLER);
    EXPECT_EQ(power(), "on\n");
    fs::remove_all(sysfs_.function_dir() / "power");
    EXPECT_EQ(claim_on(driver), STATUS_OK);
    driver.release(CONTROLLER);
    EXPECT_EQ(override_file(), "\n");

    // Nothing to change at all: nothing is held.
    fs::remove(sysfs_.function_dir() / "driver_override");
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    EXPECT_FALSE(driver.holds(CONTROLLER));
    driver.release(CONTROLLER);
    EXPECT_EQ(out_.text, "");
}

TEST_F(DriverClaim, RefusesWithOneLineAndLeavesEverythingAsItWas) {
    struct Case {
        const char* name;
        void (*setup)(FakeSysfs&);
        std::string line;
        // The power control afterwards: untouched, or written back.
        std::string power = "auto";
    };
    const Case cases[] = {
        {"storage mounted behind the controller",
         [](FakeSysfs& s) {
             s.add_block(std::string(FUNCTION_DIR) + "/" + USB_DISK_BEHIND_HUB + "/sdc1", "8:33");
             s.mounts({{"8:33", "/media/stick", "vfat", "/dev/sdc1"}});
         },
         "/media/stick is mounted from storage behind 0000:03:00.0; run the update from storage "
         "on another controller\n",
         "auto\n"},
        {"no unbind file",
         [](FakeSysfs& s) { fs::remove(s.root() / "bus/pci/drivers/xhci_hcd/unbind"); },
         "Cannot detach driver xhci_hcd from 0000:03:00.0: the driver has no unbind file\n"},
        {"the unbind write fails",
         [](FakeSysfs& s) {
             const fs::path unbind = s.root() / "bus/pci/drivers/xhci_hcd/unbind";
             fs::remove(unbind);
             fs::create_directory(unbind);
         },
         "Cannot detach driver xhci_hcd from 0000:03:00.0: Is a directory\n"},
        {"the power control cannot be written",
         [](FakeSysfs& s) {
             const fs::path control = s.function_dir() / "power/control";
             fs::remove(control);
             fs::create_symlink("/dev/full", control);  // reads zeros; every write fails
         },
         "Cannot keep 0000:03:00.0 powered on: No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs sysfs;
        sysfs.mounts({});
        sysfs.bind_driver("xhci_hcd");
        c.setup(sysfs);
        out_.text.clear();
        KernelDriverClaim driver(sysfs.paths());
        EXPECT_EQ(driver.claim(CONTROLLER), ERR_TRANSFER);
        EXPECT_EQ(out_.text, c.line);
        // Untouched, or cleared again as it was.
        const std::string override_now = sysfs.file(std::string(FUNCTION_DIR) + "/driver_override");
        EXPECT_TRUE(override_now == "(null)\n" || override_now == "\n") << override_now;
        if (!fs::is_symlink(sysfs.function_dir() / "power/control")) {
            EXPECT_EQ(sysfs.file(std::string(FUNCTION_DIR) + "/power/control"), c.power);
        }
        if (fs::is_regular_file(sysfs.root() / "bus/pci/drivers/xhci_hcd/unbind")) {
            EXPECT_EQ(sysfs.file("bus/pci/drivers/xhci_hcd/unbind"), "");
        }
        // Nothing is held: a release binds nothing.
        driver.release(CONTROLLER);
        EXPECT_EQ(sysfs.file("bus/pci/drivers/xhci_hcd/bind"), "");
        EXPECT_EQ(out_.text, c.line);
    }
}

TEST_F(DriverClaim, AFunctionGivenToUserSpaceIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* driver;
        bool held;
        std::string line;
    };
    const Case cases[] = {
        {"vfio-pci", true,
         "Cannot detach driver vfio-pci from 0000:03:00.0: it gives the function to process 4242 "
         "(qemu-system-x86); stop it first\n"},
        {"vfio-pci", false,
         "Cannot detach driver vfio-pci from 0000:03:00.0: it gives the function to user space; "
         "detach it by hand first\n"},
        {"uio_pci_generic", true,
         "Cannot detach driver uio_pci_generic from 0000:03:00.0: it gives the function to "
         "process 4242 (qemu-system-x86); stop it first\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeSysfs sysfs;
        sysfs.mounts({});
        sysfs.bind_driver(c.driver);
        fs::create_directory_symlink("../../../../kernel/iommu_groups/12",
                                     sysfs.function_dir() / "iommu_group");
        fs::create_directories(sysfs.function_dir() / "uio/uio0");
        // A process holding something else, and (when held) the one holding the function.
        fs::create_directories(sysfs.root() / "proc/1/fd");
        fs::create_symlink("/dev/null", sysfs.root() / "proc/1/fd/0");
        if (c.held) {
            fs::create_directories(sysfs.root() / "proc/4242/fd");
            write_file(sysfs.root() / "proc/4242/comm", "qemu-system-x86\n");
            fs::create_symlink(std::string(c.driver) == "vfio-pci" ? "/dev/vfio/12" : "/dev/uio0",
                               sysfs.root() / "proc/4242/fd/31");
        }
        out_.text.clear();
        KernelDriverClaim driver(sysfs.paths());
        EXPECT_EQ(driver.claim(CONTROLLER), ERR_TRANSFER);
        EXPECT_EQ(out_.text, c.line);
        const std::string folder = std::string("bus/pci/drivers/") + c.driver;
        EXPECT_EQ(sysfs.file(folder + "/unbind"), "");
        EXPECT_EQ(sysfs.file(std::string(FUNCTION_DIR) + "/power/control"), "auto\n");
        EXPECT_EQ(sysfs.file(std::string(FUNCTION_DIR) + "/driver_override"), "(null)\n");
        driver.release(CONTROLLER);
        EXPECT_EQ(sysfs.file(folder + "/bind"), "");
    }
}

TEST_F(DriverClaim, AnOverrideSetBeforeTheUpdateIsPutBack) {
    sysfs_.bind_driver("xhci_hcd");
    write_file(sysfs_.function_dir() / "driver_override", "xhci_hcd\n");
    KernelDriverClaim driver = claim();
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    EXPECT_EQ(override_file(), KernelDriverClaim::OVERRIDE_NAME);
    driver.release(CONTROLLER);
    EXPECT_EQ(override_file(), "xhci_hcd");
    EXPECT_EQ(driver_file("bind"), FUNCTION);

    // A kernel without driver_override: the rest is done as before.
    fs::remove(sysfs_.function_dir() / "driver_override");
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    driver.release(CONTROLLER);
    EXPECT_FALSE(fs::exists(sysfs_.function_dir() / "driver_override"));
    EXPECT_EQ(out_.text, "");
}

TEST_F(DriverClaim, AnOverrideThatCannotBeSetRefusesTheController) {
    sysfs_.bind_driver("xhci_hcd");
    const fs::path override_path = sysfs_.function_dir() / "driver_override";
    fs::remove(override_path);
    fs::create_symlink("/dev/full", override_path);  // reads zeros; every write fails
    KernelDriverClaim driver = claim();
    EXPECT_EQ(driver.claim(CONTROLLER), ERR_TRANSFER);
    EXPECT_EQ(out_.text, "Cannot keep other drivers off 0000:03:00.0: No space left on device\n");
    EXPECT_EQ(driver_file("unbind"), "");
    EXPECT_EQ(power(), "auto");
}

TEST_F(DriverClaim, ARootThatCannotBeCheckedIsSaidOnceOnStandardError) {
    sysfs_.mounts({SYSTEM_MOUNTS[0], {"0:50", "/", "zfs", "rpool/ROOT/debian"}});
    KernelDriverClaim driver = claim();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(claim_on(driver), STATUS_OK);
        driver.release(CONTROLLER);
    }
    EXPECT_EQ(out_.text, "");
    EXPECT_EQ(notes_.text,
              "korvfw: the root filesystem (zfs rpool/ROOT/debian) is on no block device the "
              "tool can find; it was not checked for storage behind the controllers\n");
}

TEST_F(DriverClaim, AFailedAttachSaysHowToBindByHandAndStillRestoresThePower) {
    sysfs_.bind_driver("xhci_hcd");
    KernelDriverClaim driver = claim();
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    const fs::path bind = sysfs_.root() / "bus/pci/drivers/xhci_hcd/bind";
    fs::remove(bind);
    fs::create_directory(bind);
    driver.release(CONTROLLER);
    EXPECT_EQ(out_.text,
              "Cannot attach driver xhci_hcd to 0000:03:00.0 again: Is a directory; "
              "bind it by hand with: echo 0000:03:00.0 > " +
                  bind.string() + "\n");
    EXPECT_EQ(power(), "auto");
}

// A controller restarting on new firmware reads all ones on BAR 0 until it
// has left reset: the driver is bound again only once it answers, or when
// the wait is over (the driver then has its say); a function without a
// mappable resource0 is bound at once.
TEST_F(DriverClaim, BindsAgainOnceTheRestartingControllerAnswers) {
    struct Case {
        const char* name;
        std::string resource0;  // empty: no file
        bool waits;
    };
    const Case cases[] = {
        {"answering", std::string(4096, '\x20'), false},
        {"in reset", std::string(4096, '\xFF'), true},
        {"no resource0", "", false},
    };
    for (const Case& c : cases) {
        sysfs_.bind_driver("xhci_hcd");
        const fs::path resource = sysfs_.function_dir() / "resource0";
        fs::remove(resource);
        if (!c.resource0.empty()) {
            write_file(resource, c.resource0);
        }
        KernelDriverClaim driver(sysfs_.paths(), 300);
        ASSERT_EQ(claim_on(driver), STATUS_OK) << c.name;
        const auto start = std::chrono::steady_clock::now();
        driver.release(CONTROLLER);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(waited >= std::chrono::milliseconds(300), c.waits) << c.name;
        EXPECT_EQ(driver_file("bind"), FUNCTION) << c.name;
        EXPECT_EQ(out_.text, "") << c.name;
    }
}

TEST_F(DriverClaim, AFunctionRemovedDuringItsUpdateHasNothingToGiveBack) {
    sysfs_.bind_driver("xhci_hcd");
    KernelDriverClaim driver = claim();
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    fs::remove(sysfs_.root() / "bus/pci/devices" / FUNCTION);
    driver.release(CONTROLLER);
    EXPECT_EQ(out_.text, "");
    EXPECT_EQ(driver_file("bind"), "");
}

// Two controllers' updates on threads of their own claim at once; each
// release gives back its own function's driver, override and power, and
// nothing of the other's, whichever ends first. The unchecked root is said
// once for the run.
TEST_F(DriverClaim, ClaimsOnTwoFunctionsAtOnceEachGiveBackTheirOwn) {
    sysfs_.mounts({SYSTEM_MOUNTS[0], {"0:50", "/", "zfs", "rpool/ROOT/debian"}});
    sysfs_.bind_driver("xhci_hcd");
    sysfs_.bind_driver("ehci-pci", OTHER_DIR);
    const std::string dirs[2] = {FUNCTION_DIR, OTHER_DIR};
    const std::string names[2] = {FUNCTION, "0000:00:14.0"};
    const std::string drivers[2] = {"bus/pci/drivers/xhci_hcd/", "bus/pci/drivers/ehci-pci/"};
    const PciLocation locations[2] = {CONTROLLER, {0, 0x14, 0}};
    // What a function's files say: override, power, unbind, bind.
    auto state = [&](int i) {
        return sysfs_.file(dirs[i] + "/driver_override") + "|" +
               sysfs_.file(dirs[i] + "/power/control") + "|" + sysfs_.file(drivers[i] + "unbind") +
               "|" + sysfs_.file(drivers[i] + "bind");
    };
    auto claimed = [&](int i) {
        return std::string(KernelDriverClaim::OVERRIDE_NAME) + "|on|" + names[i] + "|";
    };
    auto released = [&](int i) { return "\n|auto|" + names[i] + "|" + names[i]; };

    KernelDriverClaim driver = claim();
    for (const int first : {0, 1}) {
        sysfs_.bind_driver("xhci_hcd");
        sysfs_.bind_driver("ehci-pci", OTHER_DIR);
        for (const std::string& folder : drivers) {
            write_file(sysfs_.root() / folder / "unbind", "");
            write_file(sysfs_.root() / folder / "bind", "");
        }
        std::barrier step(2);
        std::string seen[2][3];
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                const StatusCode status = driver.claim(locations[i]);
                sysfs_.kernel_unbinds(dirs[i]);
                step.arrive_and_wait();
                seen[i][0] = std::to_string(status) + " " +
                             std::to_string(driver.holds(locations[0])) +
                             std::to_string(driver.holds(locations[1]));
                step.arrive_and_wait();
                if (i == first) {
                    driver.release(locations[i]);
                }
                step.arrive_and_wait();
                seen[i][1] = state(1 - first) + " " + std::to_string(driver.holds(locations[i]));
                step.arrive_and_wait();
                if (i != first) {
                    driver.release(locations[i]);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("thread " + std::to_string(i) + ", first release by " +
                         std::to_string(first));
            EXPECT_EQ(seen[i][0], "0 11");
            // The first release left the other function claimed.
            EXPECT_EQ(seen[i][1], claimed(1 - first) + " " + std::to_string(i != first));
            EXPECT_EQ(state(i), released(i));
            EXPECT_FALSE(driver.holds(locations[i]));
        }
    }
    EXPECT_EQ(out_.text, "");
    EXPECT_EQ(notes_.text,
              "korvfw: the root filesystem (zfs rpool/ROOT/debian) is on no block device the "
              "tool can find; it was not checked for storage behind the controllers\n");
}

// The override keeps other drivers off until the restarting controller
// answers; a driver the kernel bound on its own meanwhile (the function
// removed and found again) is the function's driver back, not a failure.
TEST_F(DriverClaim, TheOverrideStaysUntilTheControllerAnswersAndAKernelBindIsSuccess) {
    sysfs_.bind_driver("xhci_hcd");
    write_file(sysfs_.function_dir() / "resource0", std::string(4096, '\xFF'));
    KernelDriverClaim driver(sysfs_.paths(), 400);
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    std::string during;
    std::thread watch([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        during = override_file() + "|" + driver_file("bind");
    });
    driver.release(CONTROLLER);
    watch.join();
    EXPECT_EQ(during, std::string(KernelDriverClaim::OVERRIDE_NAME) + "|");
    EXPECT_EQ(override_file(), "\n");
    EXPECT_EQ(driver_file("bind"), FUNCTION);

    // Bound again by the kernel before the release: its bind file, which
    // would fail, is not written, and nothing is said.
    fs::remove(sysfs_.function_dir() / "resource0");
    sysfs_.bind_driver("xhci_hcd");
    ASSERT_EQ(claim_on(driver), STATUS_OK);
    sysfs_.bind_driver("xhci_hcd");
    const fs::path bind = sysfs_.root() / "bus/pci/drivers/xhci_hcd/bind";
    fs::remove(bind);
    fs::create_directory(bind);
    driver.release(CONTROLLER);
    EXPECT_EQ(out_.text, "");
    EXPECT_EQ(override_file(), "\n");
    EXPECT_EQ(power(), "auto");
}

// A run killed between its claim and its release leaves its record; the
// next run, whatever it does, puts back what the record names and says so.
TEST_F(DriverClaim, TheNextRunMendsWhatAKilledRunLeft) {
    struct Case {
        const char* name;
        void (*setup)(FakeSysfs&);
        // Before the kill; false: the leftover override alone, no record.
        bool claimed;
        std::string note;
        std::string bind, probe;
    };
    const Case cases[] = {
        {"killed during the update", [](FakeSysfs& s) { s.bind_driver("xhci_hcd"); }, true,
         "korvfw: a run cut short left 0000:03:00.0 without its driver; xhci_hcd is attached "
         "again\n",
         FUNCTION, ""},
        {"no record: the kernel finds the driver",
         [](FakeSysfs& s) { write_file(s.function_dir() / "driver_override", "korvfw-update\n"); },
         false,
         "korvfw: a run cut short left 0000:03:00.0 without its driver; the kernel was asked "
         "to attach the one that matches\n",
         "", FUNCTION},
        {"no record, killed before the unbind",
         [](FakeSysfs& s) {
             s.bind_driver("xhci_hcd");
             write_file(s.function_dir() / "driver_override", "korvfw-update\n");
         },
         false,
         "korvfw: a run cut short left the driver override of 0000:03:00.0 set; it is put "
         "back\n",
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs sysfs;
        sysfs.mounts({});
        c.setup(sysfs);
        if (c.claimed) {
            KernelDriverClaim killed(sysfs.paths());
            ASSERT_EQ(killed.claim(CONTROLLER), STATUS_OK);
            sysfs.kernel_unbinds();
            EXPECT_EQ(sysfs.file("run/korvfw/0000:03:00.0"), "driver xhci_hcd\npower auto\n");
        }
        notes_.text.clear();
        KernelDriverClaim next(sysfs.paths());
        next.mend_cut_short_runs();
        EXPECT_EQ(notes_.text, c.note);
        EXPECT_EQ(out_.text, "");
        EXPECT_EQ(sysfs.file(std::string(FUNCTION_DIR) + "/driver_override"), "\n");
        EXPECT_EQ(sysfs.file(std::string(FUNCTION_DIR) + "/power/control"),
                  c.claimed ? "auto" : "auto\n");
        if (fs::exists(sysfs.root() / "bus/pci/drivers/xhci_hcd/bind")) {
            EXPECT_EQ(sysfs.file("bus/pci/drivers/xhci_hcd/bind"), c.bind);
        }
        EXPECT_EQ(sysfs.file("bus/pci/drivers_probe"), c.probe);
        EXPECT_FALSE(fs::exists(sysfs.root() / "run/korvfw" / FUNCTION));
        // Mended once: a third run finds nothing to say.
        notes_.text.clear();
        KernelDriverClaim(sysfs.paths()).mend_cut_short_runs();
        EXPECT_EQ(notes_.text, "");
    }
}

// A controller that does not answer stays kept from drivers, its record
// kept; its next update puts back what the first claim recorded, never the
// leftover korvfw-update.
TEST_F(DriverClaim, AControllerThatDoesNotAnswerWaitsForItsNextUpdate) {
    sysfs_.bind_driver("xhci_hcd");
    write_file(sysfs_.function_dir() / "driver_override", "xhci_hcd\n");
    KernelDriverClaim killed = claim();
    ASSERT_EQ(claim_on(killed), STATUS_OK);
    write_file(sysfs_.function_dir() / "resource0", std::string(4096, '\xFF'));
    KernelDriverClaim next(sysfs_.paths(), 50);
    next.mend_cut_short_runs();
    EXPECT_EQ(notes_.text,
              "korvfw: a run cut short left 0000:03:00.0 without its driver, and it does not "
              "answer; it is kept from drivers until an update of it ends\n");
    EXPECT_EQ(override_file(), KernelDriverClaim::OVERRIDE_NAME);
    EXPECT_EQ(driver_file("bind"), "");

    fs::remove(sysfs_.function_dir() / "resource0");
    ASSERT_EQ(claim_on(next), STATUS_OK);
    next.release(CONTROLLER);
    EXPECT_EQ(override_file(), "xhci_hcd");
    EXPECT_EQ(driver_file("bind"), FUNCTION);
    EXPECT_EQ(power(), "auto");
    EXPECT_FALSE(fs::exists(sysfs_.root() / "run/korvfw" / FUNCTION));

    // Without a record: the leftover override is cleared, and the kernel
    // asked for the driver that matches.
    write_file(sysfs_.function_dir() / "driver_override", "korvfw-update\n");
    fs::remove(sysfs_.function_dir() / "driver");
    ASSERT_EQ(claim_on(next), STATUS_OK);
    next.release(CONTROLLER);
    EXPECT_EQ(override_file(), "\n");
    EXPECT_EQ(sysfs_.file("bus/pci/drivers_probe"), FUNCTION);
    EXPECT_EQ(out_.text, "");
}

// The records' folder is taken only when it is root's own: a link or a
// folder others may write refuses the controller before anything changes.
TEST_F(DriverClaim, ARecordFolderThatIsNotSafeRefusesTheController) {
    const fs::path folder = sysfs_.root() / "run/korvfw";
    const fs::path elsewhere = sysfs_.root() / "elsewhere";
    struct Case {
        const char* name;
        std::string why;
    };
    const Case cases[] = {{"a link", "Not a directory"},
                          {"writable by others", "it is not a folder of this user's alone"}};
    sysfs_.bind_driver("xhci_hcd");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        if (std::string(c.name) == "a link") {
            fs::create_directories(elsewhere);
            fs::create_directory_symlink(elsewhere, folder);
        } else {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::all);
        }
        out_.text.clear();
        KernelDriverClaim driver = claim();
        EXPECT_EQ(driver.claim(CONTROLLER), ERR_TRANSFER);
        EXPECT_EQ(out_.text, "Cannot record what the update of 0000:03:00.0 must put back in " +
                                 folder.string() + ": " + c.why + "\n");
        EXPECT_EQ(override_file(), "(null)\n");
        EXPECT_EQ(power(), "auto\n");
        EXPECT_EQ(driver_file("unbind"), "");
        // A record planted there is not believed.
        write_file(elsewhere / FUNCTION, "driver evil\n");
        KernelDriverClaim(sysfs_.paths()).mend_cut_short_runs();
        EXPECT_EQ(notes_.text, "");
    }
}

TEST(PciFunctionName, IsTheKernelsName) {
    EXPECT_EQ(pci_function_name({0x3a, 0x1f, 7}), "0000:3a:1f.7");
    EXPECT_EQ(pci_function_name({0, 0, 0}), "0000:00:00.0");
}

}  // namespace
}  // namespace korvfw
