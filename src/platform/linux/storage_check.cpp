// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/storage_check.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace korvfw {
namespace {

namespace fs = std::filesystem;

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// mountinfo and /proc/swaps write a blank, tab, line end and backslash in a
// path as \ooo.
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

struct MountEntry {
    std::string device;  // "MAJ:MIN"
    std::string mount_point;
    std::string type;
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
    words >> entry.type >> entry.source;
    entry.mount_point = unescape_mount_field(entry.mount_point);
    entry.source = unescape_mount_field(entry.source);
    return true;
}

// Filesystems that live in memory: nothing to look for behind them.
bool in_memory(const std::string& type) {
    return type == "tmpfs" || type == "ramfs" || type == "rootfs";
}

// One search for storage behind a function's directory. Every block device
// and every mount is looked at once at most, so links that loop (never made
// by the kernel) end the search instead of running it for ever.
class StorageSearch {
  public:
    StorageSearch(const KernelPaths& paths, std::string function_dir)
        : paths_(paths), function_dir_(std::move(function_dir)) {
        std::ifstream table(paths_.proc + "/self/mountinfo");
        std::string line;
        while (std::getline(table, line)) {
            MountEntry entry;
            if (parse_mount_line(line, entry)) {
                mounts_.push_back(entry);
            }
        }
    }

    const std::vector<MountEntry>& mounts() const { return mounts_; }

    // The block devices in sysfs that a mount is made from; none found when
    // its device cannot be resolved (zfs, a network filesystem, proc, ...).
    std::vector<fs::path> mount_devices(const MountEntry& entry) {
        std::vector<fs::path> places;
        // Major 0 is the kernel's anonymous devices (tmpfs, proc, but also
        // btrfs): its source, when it names a block device, still tells.
        if (entry.device.rfind("0:", 0) != 0) {
            add_existing(places, fs::path(paths_.sysfs) / "dev/block" / entry.device);
        }
        if (entry.source.rfind("/dev/", 0) == 0) {
            add_existing(places, dev_source_place(entry.source));
        }
        if (entry.type == "btrfs") {
            add_btrfs_devices(places);
        }
        return places;
    }

    bool mount_behind(const MountEntry& entry) {
        const std::string key = entry.device + " " + entry.mount_point;
        if (!seen_mounts_.insert(key).second) {
            return false;
        }
        for (const fs::path& place : mount_devices(entry)) {
            if (device_behind(place)) {
                return true;
            }
        }
        return false;
    }

    // Whether the filesystem that holds the file at `path` lies behind.
    bool file_behind(const std::string& path) {
        const MountEntry* holder = mount_holding(path);
        return holder != nullptr && mount_behind(*holder);
    }

    // A /dev/ path, followed through its symbolic links (/dev/disk/by-uuid/,
    // /dev/mapper/), as the device's place in <sysfs>/class/block.
    fs::path dev_source_place(const std::string& source) const {
        std::error_code ec;
        const fs::path link = fs::path(paths_.dev) / source.substr(5);
        const fs::path real = fs::canonical(link, ec);
        const std::string name = ec ? link.filename().string() : real.filename().string();
        return fs::path(paths_.sysfs) / "class/block" / name;
    }

    // Whether the block device at `place` (a link into sysfs's device tree),
    // a device it is built on, or the filesystem holding a loop device's
    // backing file, lies below the function.
    bool device_behind(const fs::path& place) {
        std::error_code ec;
        const fs::path real = fs::canonical(place, ec);
        if (ec || !seen_devices_.insert(real.string()).second) {
            return false;
        }
        if (is_below(real.string(), function_dir_)) {
            return true;
        }
        fs::directory_iterator it(real / "slaves", ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (device_behind(it->path())) {
                return true;
            }
        }
        std::ifstream backing(real / "loop/backing_file");
        std::string file;
        if (std::getline(backing, file) && !file.empty()) {
            // The kernel marks a file deleted since with " (deleted)".
            constexpr std::string_view deleted = " (deleted)";
            if (file.size() > deleted.size() && file.ends_with(deleted)) {
                file.resize(file.size() - deleted.size());
            }
            return file_behind(file);
        }
        return false;
    }

  private:
    static void add_existing(std::vector<fs::path>& places, const fs::path& place) {
        std::error_code ec;
        if (fs::exists(place, ec)) {
            places.push_back(place);
        }
    }

    // btrfs shows one device as its source; every device of the filesystem
    // is listed in <sysfs>/fs/btrfs/UUID/devices.
    void add_btrfs_devices(std::vector<fs::path>& places) const {
        std::error_code ec;
        std::vector<std::string> known;
        for (const fs::path& place : places) {
            known.push_back(fs::canonical(place, ec).string());
        }
        fs::directory_iterator fs_it(fs::path(paths_.sysfs) / "fs/btrfs", ec);
        for (; !ec && fs_it != fs::directory_iterator(); fs_it.increment(ec)) {
            std::error_code dev_ec;
            std::vector<fs::path> members;
            bool ours = false;
            fs::directory_iterator dev_it(fs_it->path() / "devices", dev_ec);
            for (; !dev_ec && dev_it != fs::directory_iterator(); dev_it.increment(dev_ec)) {
                std::error_code real_ec;
                const std::string real = fs::canonical(dev_it->path(), real_ec).string();
                ours = ours ||
                       (!real_ec && std::find(known.begin(), known.end(), real) != known.end());
                members.push_back(dev_it->path());
            }
            if (ours) {
                places.insert(places.end(), members.begin(), members.end());
            }
        }
    }

    // The mount whose folder holds `path`: the longest mount point that is a
    // prefix of it, the later one of equals (it covers the earlier).
    const MountEntry* mount_holding(const std::string& path) const {
        const MountEntry* best = nullptr;
        for (const MountEntry& entry : mounts_) {
            const std::string& point = entry.mount_point;
            const bool holds = point == "/" || path == point || is_below(path, point);
            if (holds && (best == nullptr || point.size() >= best->mount_point.size())) {
                best = &entry;
            }
        }
        return best;
    }

    const KernelPaths& paths_;
    std::string function_dir_;
    std::vector<MountEntry> mounts_;
    std::set<std::string> seen_devices_;
    std::set<std::string> seen_mounts_;
};

}  // namespace

StorageBehind storage_behind_function(const KernelPaths& paths, const std::string& function_name) {
    StorageBehind found;
    std::error_code ec;
    const fs::path function_dir =
        fs::canonical(fs::path(paths.sysfs) / "bus/pci/devices" / function_name, ec);
    if (ec) {
        return found;
    }
    StorageSearch search(paths, function_dir.string());
    // The root filesystem: the last mount on "/" covers the ones before.
    const MountEntry* root = nullptr;
    for (const MountEntry& entry : search.mounts()) {
        if (entry.mount_point == "/") {
            root = &entry;
        }
    }
    if (root != nullptr && !in_memory(root->type) && search.mount_devices(*root).empty()) {
        found.unchecked_root = root->type + " " + root->source;
    }
    for (const MountEntry& entry : search.mounts()) {
        if (search.mount_behind(entry)) {
            found.what = entry.mount_point;
            return found;
        }
    }
    // Active swap: "Filename Type Size Used Priority" after a heading line.
    std::ifstream swaps(paths.proc + "/swaps");
    std::string line;
    std::getline(swaps, line);
    while (std::getline(swaps, line)) {
        std::istringstream words(line);
        std::string name, type;
        if (!(words >> name >> type)) {
            continue;
        }
        name = unescape_mount_field(name);
        const bool behind =
            type == "partition"
                ? name.rfind("/dev/", 0) == 0 && search.device_behind(search.dev_source_place(name))
                : search.file_behind(name);
        if (behind) {
            found.what = name;
            found.swap = true;
            return found;
        }
    }
    return found;
}

}  // namespace korvfw
