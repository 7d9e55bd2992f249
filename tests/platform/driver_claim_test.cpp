// SPDX-License-Identifier: Apache-2.0
// The kernel driver's detach and re-attach, the power control and the check
// for mounted storage, on a small fake sysfs tree and mount table.
#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <string>
#include <vector>

#include "base/console.h"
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
    }

    fs::path root() const { return dir_.path(); }
    std::string mount_table() const { return (dir_ / "mountinfo").string(); }
    fs::path function_dir() const { return dir_ / FUNCTION_DIR; }

    void add_function(const std::string& device_dir) {
        fs::create_directories(dir_ / device_dir / "power");
        write_file(dir_ / device_dir / "power/control", "auto\n");
        const fs::path devices = dir_ / "bus/pci/devices";
        fs::create_directories(devices);
        const fs::path target = dir_ / device_dir;
        fs::create_directory_symlink(fs::relative(target, devices), devices / target.filename());
    }

    void bind_driver(const std::string& driver) {
        const fs::path folder = dir_ / "bus/pci/drivers" / driver;
        fs::create_directories(folder);
        write_file(folder / "bind", "");
        write_file(folder / "unbind", "");
        fs::create_directory_symlink(fs::relative(folder, function_dir()),
                                     function_dir() / "driver");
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

    // mountinfo lines for (MAJ:MIN, mount point, type, source).
    void mounts(const std::vector<std::vector<std::string>>& entries) {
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

TEST(MountedStorage, IsFoundBehindTheControllerDirectlyThroughHubsAndStacks) {
    struct Case {
        const char* name;
        // Builds the block devices and returns the mount table's extra lines.
        std::vector<std::vector<std::string>> (*setup)(FakeSysfs&);
        std::string expected;
    };
    const Case cases[] = {
        {"none", [](FakeSysfs&) { return std::vector<std::vector<std::string>>{}; }, ""},
        {"a USB disk on the controller, a blank in its mount point",
         [](FakeSysfs& s) {
             s.add_block(std::string(FUNCTION_DIR) + "/" + USB_DISK + "/sdb1", "8:17");
             return std::vector<std::vector<std::string>>{
                 {"8:17", "/media/my\\040stick", "vfat", "/dev/sdb1"}};
         },
         "/media/my stick"},
        {"through a USB hub",
         [](FakeSysfs& s) {
             s.add_block(std::string(FUNCTION_DIR) + "/" + USB_DISK_BEHIND_HUB + "/sdc1", "8:33");
             return std::vector<std::vector<std::string>>{{"8:33", "/mnt", "ext4", "/dev/sdc1"}};
         },
         "/mnt"},
        {"a disk on another controller",
         [](FakeSysfs& s) {
             s.add_block(std::string(OTHER_DIR) + "/" + USB_DISK + "/sdb1", "8:17");
             return std::vector<std::vector<std::string>>{{"8:17", "/mnt", "ext4", "/dev/sdb1"}};
         },
         ""},
        {"a block device that is not mounted",
         [](FakeSysfs& s) {
             s.add_block(std::string(FUNCTION_DIR) + "/" + USB_DISK + "/sdb1", "8:17");
             return std::vector<std::vector<std::string>>{};
         },
         ""},
        {"device-mapper over a partition of a USB disk",
         [](FakeSysfs& s) {
             const fs::path part =
                 s.add_block(std::string(FUNCTION_DIR) + "/" + USB_DISK + "/sdb1", "8:17");
             const fs::path dm = s.add_block("devices/virtual/block/dm-0", "254:0");
             fs::create_directory(dm / "slaves");
             fs::create_directory_symlink(fs::relative(part, dm / "slaves"), dm / "slaves/sdb1");
             return std::vector<std::vector<std::string>>{
                 {"254:0", "/home", "ext4", "/dev/mapper/crypt"}};
         },
         "/home"},
        {"an anonymous device whose source names the partition (btrfs)",
         [](FakeSysfs& s) {
             s.add_block(std::string(FUNCTION_DIR) + "/" + USB_DISK + "/sdb1", "8:17");
             return std::vector<std::vector<std::string>>{{"0:45", "/data", "btrfs", "/dev/sdb1"}};
         },
         "/data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs sysfs;
        sysfs.add_block("devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2", "259:2");
        std::vector<std::vector<std::string>> table(std::begin(SYSTEM_MOUNTS),
                                                    std::end(SYSTEM_MOUNTS));
        for (auto& extra : c.setup(sysfs)) {
            table.push_back(extra);
        }
        sysfs.mounts(table);
        EXPECT_EQ(mount_behind_function(sysfs.root(), sysfs.mount_table(), FUNCTION), c.expected);
    }
}

TEST(MountedStorage, NothingIsFoundWithoutTheFunctionOrTheTable) {
    FakeSysfs sysfs;
    sysfs.add_block(std::string(FUNCTION_DIR) + "/" + USB_DISK + "/sdb1", "8:17");
    sysfs.mounts({{"8:17", "/mnt", "ext4", "/dev/sdb1"}});
    EXPECT_EQ(mount_behind_function(sysfs.root(), sysfs.mount_table(), "0000:07:00.0"), "");
    EXPECT_EQ(mount_behind_function(sysfs.root(), sysfs.root() / "absent", FUNCTION), "");
}

class DriverClaim : public ::testing::Test {
  protected:
    void SetUp() override {
        console_set_sink(&out_);
        sysfs_.mounts({SYSTEM_MOUNTS[0], SYSTEM_MOUNTS[1]});
    }
    void TearDown() override { console_set_sink(nullptr); }

    KernelDriverClaim claim() { return KernelDriverClaim(sysfs_.root(), sysfs_.mount_table()); }
    std::string power() { return sysfs_.file(std::string(FUNCTION_DIR) + "/power/control"); }
    std::string driver_file(const char* name) {
        return sysfs_.file(std::string("bus/pci/drivers/xhci_hcd/") + name);
    }

    FakeSysfs sysfs_;
    StringSink out_;
};

TEST_F(DriverClaim, DetachesAndKeepsPoweredThenAttachesAndRestoresSilently) {
    sysfs_.bind_driver("xhci_hcd");
    KernelDriverClaim driver = claim();
    ASSERT_EQ(driver.claim(CONTROLLER), STATUS_OK);
    EXPECT_EQ(driver_file("unbind"), FUNCTION);
    EXPECT_EQ(power(), "on");
    EXPECT_EQ(driver_file("bind"), "");
    EXPECT_TRUE(driver.holds());

    driver.release(CONTROLLER);
    EXPECT_FALSE(driver.holds());
    EXPECT_EQ(driver_file("bind"), FUNCTION);
    EXPECT_EQ(power(), "auto");
    EXPECT_EQ(out_.text, "");

    // A second release finds nothing held.
    write_file(sysfs_.root() / "bus/pci/drivers/xhci_hcd/bind", "");
    driver.release(CONTROLLER);
    EXPECT_EQ(driver_file("bind"), "");
}

TEST_F(DriverClaim, AFunctionWithoutDriverIsOnlyKeptPowered) {
    KernelDriverClaim driver = claim();
    ASSERT_EQ(driver.claim(CONTROLLER), STATUS_OK);
    EXPECT_EQ(power(), "on");
    driver.release(CONTROLLER);
    EXPECT_EQ(power(), "auto");

    // Already on, or no runtime power management at all: nothing is written.
    write_file(sysfs_.function_dir() / "power/control", "on\n");
    ASSERT_EQ(driver.claim(CONTROLLER), STATUS_OK);
    EXPECT_FALSE(driver.holds());
    driver.release(CONTROLLER);
    EXPECT_EQ(power(), "on\n");
    fs::remove_all(sysfs_.function_dir() / "power");
    EXPECT_EQ(driver.claim(CONTROLLER), STATUS_OK);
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
        KernelDriverClaim driver(sysfs.root(), sysfs.mount_table());
        EXPECT_EQ(driver.claim(CONTROLLER), ERR_TRANSFER);
        EXPECT_EQ(out_.text, c.line);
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

TEST_F(DriverClaim, AFailedAttachSaysHowToBindByHandAndStillRestoresThePower) {
    sysfs_.bind_driver("xhci_hcd");
    KernelDriverClaim driver = claim();
    ASSERT_EQ(driver.claim(CONTROLLER), STATUS_OK);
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
    sysfs_.bind_driver("xhci_hcd");
    for (const Case& c : cases) {
        write_file(sysfs_.root() / "bus/pci/drivers/xhci_hcd/bind", "");
        const fs::path resource = sysfs_.function_dir() / "resource0";
        fs::remove(resource);
        if (!c.resource0.empty()) {
            write_file(resource, c.resource0);
        }
        KernelDriverClaim driver(sysfs_.root(), sysfs_.mount_table(), 300);
        ASSERT_EQ(driver.claim(CONTROLLER), STATUS_OK) << c.name;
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
    ASSERT_EQ(driver.claim(CONTROLLER), STATUS_OK);
    fs::remove(sysfs_.root() / "bus/pci/devices" / FUNCTION);
    driver.release(CONTROLLER);
    EXPECT_EQ(out_.text, "");
    EXPECT_EQ(driver_file("bind"), "");
}

TEST(PciFunctionName, IsTheKernelsName) {
    EXPECT_EQ(pci_function_name({0x3a, 0x1f, 7}), "0000:3a:1f.7");
    EXPECT_EQ(pci_function_name({0, 0, 0}), "0000:00:00.0");
}

}  // namespace
}  // namespace korvfw
