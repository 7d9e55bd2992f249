// SPDX-License-Identifier: Apache-2.0
// Small fake sysfs, /proc and /dev trees for the driver claim and the storage
// check: a controller at 0000:03:00.0 behind a root port, another USB
// controller on the root bus, and helpers that lay out what the kernel would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/types.h"
#include "platform/linux/kernel_paths.h"
#include "support/temp_dir.h"

namespace korvfw::test {

namespace fs = std::filesystem;

inline constexpr PciLocation CONTROLLER{3, 0, 0};
inline constexpr const char* FUNCTION = "0000:03:00.0";
// The controller sits behind a root port; another USB controller sits on the root bus.
inline constexpr const char* FUNCTION_DIR = "devices/pci0000:00/0000:00:1c.0/0000:03:00.0";
inline constexpr const char* OTHER_DIR = "devices/pci0000:00/0000:00:14.0";
inline constexpr const char* USB_DISK = "usb3/3-1/3-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
inline constexpr const char* USB_DISK_BEHIND_HUB =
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

    // mountinfo lines for (MAJ:MIN, mount point, type, source[, the
    // filesystem's options]).
    void mounts(const std::vector<std::vector<std::string>>& entries) {
        fs::create_directories(dir_ / "proc/self");
        write_file(mount_table(), mountinfo(entries));
    }

    // <sysfs>/.../block/NAME/holders/: the devices built on a device.
    void holders(const fs::path& device, const std::vector<fs::path>& above) {
        fs::create_directories(device / "holders");
        for (const fs::path& holder : above) {
            fs::create_directory_symlink(fs::relative(holder, device / "holders"),
                                         device / "holders" / holder.filename());
        }
    }

    // <proc>/PID with its command name; its folder.
    fs::path process(const std::string& pid, const std::string& name) {
        const fs::path folder = dir_ / "proc" / pid;
        fs::create_directories(folder / "fd");
        write_file(folder / "comm", name + "\n");
        return folder;
    }

    // Descriptor n of the process, open on target ("/dev/sdb").
    void open_file(const std::string& pid, int n, const std::string& target) {
        fs::create_symlink(target, dir_ / "proc" / pid / "fd" / std::to_string(n));
    }

    // The process's mount namespace ("mnt:[4026531841]") and, unless it is
    // this run's, its mount table.
    void mount_namespace(const std::string& pid, const std::string& space,
                         const std::vector<std::vector<std::string>>& entries = {}) {
        const fs::path folder = dir_ / "proc" / pid;
        fs::create_directories(folder / "ns");
        fs::create_symlink(space, folder / "ns/mnt");
        if (pid != "self") {
            write_file(folder / "mountinfo", mountinfo(entries));
        }
    }

    std::string file(const std::string& path) const { return read_file(dir_ / path); }

  private:
    static std::string mountinfo(const std::vector<std::vector<std::string>>& entries) {
        std::string text;
        int id = 20;
        for (const auto& e : entries) {
            text += std::to_string(id++) + " 1 " + e[0] + " / " + e[1] +
                    " rw,relatime shared:1 - " + e[2] + " " + e[3] + " " +
                    (e.size() > 4 ? e[4] : "rw") + "\n";
        }
        return text;
    }

    TempDir dir_;
};

inline const std::vector<std::string> SYSTEM_MOUNTS[] = {
    {"0:22", "/proc", "proc", "proc"},
    {"0:25", "/run", "tmpfs", "tmpfs"},
    {"259:2", "/", "ext4", "/dev/nvme0n1p2"},
};

using Mounts = std::vector<std::vector<std::string>>;

inline std::string behind(const std::string& part) {
    return std::string(FUNCTION_DIR) + "/" + USB_DISK + "/" + part;
}

}  // namespace korvfw::test
