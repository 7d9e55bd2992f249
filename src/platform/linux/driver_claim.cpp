// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/driver_claim.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "base/console.h"

namespace korvfw {
namespace {

namespace fs = std::filesystem;

// Device-mapper and md stacks are a few levels deep at most; a loop of
// slaves links (never made by the kernel) ends here.
constexpr int MAX_SLAVE_DEPTH = 8;

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// mountinfo writes a blank, tab, line end and backslash in a path as \ooo.
std::string unescape_mount_field(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool is_below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// Whether the block device at `block` (a link into sysfs's device tree), or a
// device it is built on, lies below function_dir.
bool block_device_behind(const fs::path& block, const std::string& function_dir, int depth) {
    std::error_code ec;
    const fs::path real = fs::canonical(block, ec);
    if (ec) {
        return false;
    }
    if (is_below(real.string(), function_dir)) {
        return true;
    }
    if (depth >= MAX_SLAVE_DEPTH) {
        return false;
    }
    fs::directory_iterator it(real / "slaves", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (block_device_behind(it->path(), function_dir, depth + 1)) {
            return true;
        }
    }
    return false;
}

struct MountEntry {
    std::string device;  // "MAJ:MIN"
    std::string mount_point;
    std::string source;
};

// One line of mountinfo: ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS
// [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS.
bool parse_mount_line(const std::string& line, MountEntry& entry) {
    std::istringstream words(line);
    std::string id, parent, root, options, word;
    if (!(words >> id >> parent >> entry.device >> root >> entry.mount_point >> options)) {
        return false;
    }
    while (words >> word && word != "-") {
    }
    std::string type;
    words >> type >> entry.source;
    entry.mount_point = unescape_mount_field(entry.mount_point);
    entry.source = unescape_mount_field(entry.source);
    return true;
}

std::string error_text(int error) {
    return std::strerror(error);
}

// The attribute's text without its line end; false when it cannot be read.
bool read_attribute(const std::string& path, std::string& value) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[64];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    if (got < 0) {
        return false;
    }
    value.assign(text, static_cast<std::size_t>(got));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
        value.pop_back();
    }
    return true;
}

// One write of the whole text, as the kernel's attributes expect (opened
// as the shell's "echo TEXT > FILE" opens it); 0 or errno.
int write_attribute(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const ssize_t done = ::write(fd, text.data(), text.size());
    int error = done < 0 ? errno : (static_cast<std::size_t>(done) != text.size() ? EIO : 0);
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

}  // namespace

std::string mount_behind_function(const std::string& sysfs_root, const std::string& mount_table,
                                  const std::string& function_name) {
    std::error_code ec;
    const fs::path function_dir =
        fs::canonical(fs::path(sysfs_root) / "bus/pci/devices" / function_name, ec);
    if (ec) {
        return "";
    }
    std::ifstream table(mount_table);
    std::string line;
    while (std::getline(table, line)) {
        MountEntry entry;
        if (!parse_mount_line(line, entry)) {
            continue;
        }
        // Major 0 is the kernel's anonymous devices (tmpfs, proc, but also
        // btrfs): its source, when it names a block device, still tells.
        std::vector<fs::path> places;
        if (entry.device.rfind("0:", 0) != 0) {
            places.push_back(fs::path(sysfs_root) / "dev/block" / entry.device);
        }
        if (entry.source.rfind("/dev/", 0) == 0) {
            places.push_back(fs::path(sysfs_root) / "class/block" /
                             fs::path(entry.source).filename());
        }
        for (const fs::path& place : places) {
            if (block_device_behind(place, function_dir.string(), 0)) {
                return entry.mount_point;
            }
        }
    }
    return "";
}

KernelDriverClaim::KernelDriverClaim(std::string sysfs_root, std::string mount_table,
                                     std::uint32_t restart_wait_ms)
    : sysfs_root_(std::move(sysfs_root)),
      mount_table_(std::move(mount_table)),
      restart_wait_ms_(restart_wait_ms) {}

std::string KernelDriverClaim::function_path(const std::string& function) const {
    return sysfs_root_ + "/bus/pci/devices/" + function;
}

std::string KernelDriverClaim::driver_path(const std::string& driver, const char* file) const {
    return sysfs_root_ + "/bus/pci/drivers/" + driver + "/" + file;
}

StatusCode KernelDriverClaim::claim(PciLocation location) {
    held_ = false;
    const std::string function = pci_function_name(location);
    const std::string mount_point = mount_behind_function(sysfs_root_, mount_table_, function);
    if (!mount_point.empty()) {
        console_print(
            "%s is mounted from storage behind %s; run the update from storage on "
            "another controller\n",
            mount_point.c_str(), function.c_str());
        return ERR_TRANSFER;
    }

    std::error_code ec;
    const fs::path link = fs::read_symlink(function_path(function) + "/driver", ec);
    const std::string driver = ec ? std::string() : link.filename().string();

    // Runtime power management must not put the function to sleep while the
    // tool works on it; without the file the kernel has none.
    std::string old_power;
    const std::string power_path = function_path(function) + "/power/control";
    std::string power;
    if (read_attribute(power_path, power) && power != "on") {
        if (const int error = write_attribute(power_path, "on")) {
            console_print("Cannot keep %s powered on: %s\n", function.c_str(),
                          error_text(error).c_str());
            return ERR_TRANSFER;
        }
        old_power = power;
    }

    if (!driver.empty()) {
        if (const int error = write_attribute(driver_path(driver, "unbind"), function)) {
            const std::string why =
                error == ENOENT ? "the driver has no unbind file" : error_text(error);
            console_print("Cannot detach driver %s from %s: %s\n", driver.c_str(), function.c_str(),
                          why.c_str());
            function_ = function;
            old_power_ = old_power;
            restore_power();
            return ERR_TRANSFER;
        }
    }
    held_ = true;
    location_ = location;
    function_ = function;
    driver_ = driver;
    old_power_ = old_power;
    return STATUS_OK;
}

bool KernelDriverClaim::holds() const {
    return held_ && (!driver_.empty() || !old_power_.empty());
}

void KernelDriverClaim::release(PciLocation location) {
    if (!held_ || !(location == location_)) {
        return;
    }
    held_ = false;
    // A function that went away during its update (hot-unplugged) has taken
    // its binding and power setting with it: there is nothing to give back.
    if (::access(function_path(function_).c_str(), F_OK) != 0) {
        old_power_.clear();
        return;
    }
    if (!driver_.empty()) {
        wait_until_answering();
        const std::string bind = driver_path(driver_, "bind");
        if (const int error = write_attribute(bind, function_)) {
            console_print(
                "Cannot attach driver %s to %s again: %s; bind it by hand with: echo %s "
                "> %s\n",
                driver_.c_str(), function_.c_str(), error_text(error).c_str(), function_.c_str(),
                bind.c_str());
        }
    }
    restore_power();
}

void KernelDriverClaim::wait_until_answering() const {
    constexpr std::uint32_t POLL_US = 10'000;
    constexpr std::size_t MAPPED = 4096;
    const std::string path = function_path(function_) + "/resource0";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    void* mapped = ::mmap(nullptr, MAPPED, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        return;
    }
    const auto* first = static_cast<const volatile std::uint32_t*>(mapped);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(restart_wait_ms_);
    while (*first == 0xFFFFFFFFu && std::chrono::steady_clock::now() < until) {
        ::usleep(POLL_US);
    }
    ::munmap(mapped, MAPPED);
}

void KernelDriverClaim::restore_power() {
    if (old_power_.empty()) {
        return;
    }
    const std::string power_path = function_path(function_) + "/power/control";
    if (const int error = write_attribute(power_path, old_power_)) {
        console_print("Cannot set the power control of %s back to %s: %s\n", function_.c_str(),
                      old_power_.c_str(), error_text(error).c_str());
    }
    old_power_.clear();
}

}  // namespace korvfw
