// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/storage_check.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/open_files.h"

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
    std::string options;  // the filesystem's own (overlay: its folders)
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
    words >> entry.type >> entry.source >> entry.options;
    entry.mount_point = unescape_mount_field(entry.mount_point);
    entry.source = unescape_mount_field(entry.source);
    entry.options = unescape_mount_field(entry.options);
    return true;
}

std::vector<MountEntry> read_mount_table(const std::string& path) {
    std::vector<MountEntry> mounts;
    std::ifstream table(path);
    std::string line;
    while (std::getline(table, line)) {
        MountEntry entry;
        if (parse_mount_line(line, entry)) {
            mounts.push_back(entry);
        }
    }
    return mounts;
}

// Filesystems that hold no storage of their own: they live in memory, show
// the kernel's state, or (FUSE) are served by a process whose own files are
// on filesystems of the table. Nothing to look for behind them.
constexpr std::string_view NO_STORAGE_TYPES[] = {
    "tmpfs",  "ramfs",     "rootfs",     "proc",     "sysfs",   "devtmpfs", "devpts",
    "cgroup", "cgroup2",   "securityfs", "debugfs",  "tracefs", "pstore",   "efivarfs",
    "bpf",    "mqueue",    "hugetlbfs",  "configfs", "fusectl", "autofs",   "binfmt_misc",
    "nsfs",   "selinuxfs", "rpc_pipefs", "nfsd",     "fuse",
};

bool holds_no_storage(const std::string& type) {
    return std::find(std::begin(NO_STORAGE_TYPES), std::end(NO_STORAGE_TYPES), type) !=
               std::end(NO_STORAGE_TYPES) ||
           type.rfind("fuse.", 0) == 0;
}

// The folders an overlay is made of: its lowerdir (":" between layers),
// upperdir and workdir options.
std::vector<std::string> overlay_folders(const std::string& options) {
    std::vector<std::string> folders;
    std::istringstream list(options);
    std::string option;
    while (std::getline(list, option, ',')) {
        const std::size_t equals = option.find('=');
        const std::string key = option.substr(0, equals);
        if (equals == std::string::npos ||
            (key != "lowerdir" && key != "lowerdir+" && key != "upperdir" && key != "workdir")) {
            continue;
        }
        std::istringstream layers(option.substr(equals + 1));
        std::string folder;
        while (std::getline(layers, folder, ':')) {
            if (!folder.empty()) {
                folders.push_back(folder);
            }
        }
    }
    return folders;
}

// How deep an overlay on an overlay is followed.
constexpr int MAX_OVERLAY_DEPTH = 8;

// One search for storage behind a function's directory through one mount
// table (one mount namespace's). Every block device and every mount is looked
// at once at most, so links that loop (never made by the kernel) end the
// search instead of running it for ever.
class MountSearch {
  public:
    MountSearch(const KernelPaths& paths, std::string function_dir, const std::string& table)
        : paths_(paths), function_dir_(std::move(function_dir)), mounts_(read_mount_table(table)) {}

    const std::vector<MountEntry>& mounts() const { return mounts_; }

    // The block devices in sysfs that a mount is made from; none found when
    // its device cannot be resolved (zfs, a network filesystem, proc, ...).
    // An overlay is made from those of the mounts that hold its folders.
    std::vector<fs::path> mount_devices(const MountEntry& entry, int depth = 0) {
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
        if (entry.type == "overlay" && depth < MAX_OVERLAY_DEPTH) {
            for (const std::string& folder : overlay_folders(entry.options)) {
                if (const MountEntry* holder = mount_holding(folder, &entry)) {
                    const std::vector<fs::path> more = mount_devices(*holder, depth + 1);
                    places.insert(places.end(), more.begin(), more.end());
                }
            }
        }
        return places;
    }

    // Whether what the mount is made of is known: it holds no storage, or
    // its block devices were found, or (an overlay) each of its folders is
    // on a mount whose storage is known.
    bool checked(const MountEntry& entry, int depth = 0) {
        if (holds_no_storage(entry.type) || !mount_devices(entry).empty()) {
            return true;
        }
        if (entry.type != "overlay" || depth >= MAX_OVERLAY_DEPTH) {
            return false;
        }
        const std::vector<std::string> folders = overlay_folders(entry.options);
        return !folders.empty() && std::all_of(folders.begin(), folders.end(), [&](auto& folder) {
            const MountEntry* holder = mount_holding(folder, &entry);
            return holder != nullptr && checked(*holder, depth + 1);
        });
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
    // prefix of it, the later one of equals (it covers the earlier); other
    // than `except`.
    const MountEntry* mount_holding(const std::string& path,
                                    const MountEntry* except = nullptr) const {
        const MountEntry* best = nullptr;
        for (const MountEntry& entry : mounts_) {
            if (&entry == except) {
                continue;
            }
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

// The first line of a small file, without its line end; empty when it
// cannot be read.
std::string first_line(const fs::path& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// A block device that lies behind the function.
struct BlockBehind {
    std::string name;  // the kernel's, as in /dev/NAME
    fs::path place;    // its folder in sysfs's device tree
};

// The search of one function, row by row of the storage table.
class StorageCheck {
  public:
    StorageCheck(const KernelPaths& paths, std::string function_dir)
        : paths_(paths),
          function_dir_(std::move(function_dir)),
          own_(paths, function_dir_, paths.proc + "/self/mountinfo") {}

    // The filesystems of this mount namespace that cannot be checked; for
    // each mount point the last mount on it, which covers the ones before.
    std::vector<UncheckedMount> unchecked() {
        std::vector<UncheckedMount> found;
        const std::vector<MountEntry>& mounts = own_.mounts();
        for (std::size_t i = 0; i < mounts.size(); ++i) {
            const MountEntry& entry = mounts[i];
            const bool covered = std::any_of(
                mounts.begin() + static_cast<std::ptrdiff_t>(i) + 1, mounts.end(),
                [&](const MountEntry& later) { return later.mount_point == entry.mount_point; });
            if (!covered && !own_.checked(entry)) {
                found.push_back({entry.mount_point, entry.type + " " + entry.source});
            }
        }
        return found;
    }

    bool mounted(StorageBehind& found) {
        for (const MountEntry& entry : own_.mounts()) {
            if (own_.mount_behind(entry)) {
                found.what = entry.mount_point;
                return true;
            }
        }
        return false;
    }

    // Active swap: "Filename Type Size Used Priority" after a heading line.
    bool swap(StorageBehind& found) {
        std::ifstream swaps(paths_.proc + "/swaps");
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
                    ? name.rfind("/dev/", 0) == 0 && own_.device_behind(own_.dev_source_place(name))
                    : own_.file_behind(name);
            if (behind) {
                found.what = name;
                return true;
            }
        }
        return false;
    }

    // The mount tables of the other mount namespaces, each read through the
    // first process (by number) found in it.
    bool mounted_elsewhere(StorageBehind& found) {
        if (devices_behind().empty()) {
            return false;  // nothing any mount could be made of
        }
        std::error_code ec;
        const fs::path own = fs::read_symlink(fs::path(paths_.proc) / "self/ns/mnt", ec);
        std::set<std::string> seen;
        if (!ec) {
            seen.insert(own.string());
        }
        for (const std::string& pid : process_ids(paths_.proc)) {
            const fs::path process = fs::path(paths_.proc) / pid;
            const fs::path space = fs::read_symlink(process / "ns/mnt", ec);
            if (ec || !seen.insert(space.string()).second) {
                continue;
            }
            MountSearch search(paths_, function_dir_, (process / "mountinfo").string());
            for (const MountEntry& entry : search.mounts()) {
                if (search.mount_behind(entry)) {
                    found.what = entry.mount_point;
                    found.holder = process_text({pid, first_line(process / "comm"), ""});
                    return true;
                }
            }
        }
        return false;
    }

    bool array_member(StorageBehind& found) {
        return held_by(found, [](const std::string& holder, const fs::path& place) {
            // An array that is only assembled, not started, holds no data yet.
            const std::string state = first_line(place / "md/array_state");
            return holder.rfind("md", 0) == 0 && state != "inactive" && state != "clear";
        });
    }

    bool device_mapper(StorageBehind& found) {
        if (!held_by(found, [](const std::string& holder, const fs::path&) {
                return holder.rfind("dm-", 0) == 0;
            })) {
            return false;
        }
        const std::string name =
            first_line(fs::path(paths_.sysfs) / "class/block" / found.holder / "dm/name");
        if (!name.empty()) {
            found.holder += " (";
            found.holder += name;
            found.holder += ')';
        }
        return true;
    }

    bool held_by_device(StorageBehind& found) {
        return held_by(found, [](const std::string& holder, const fs::path&) {
            return holder.rfind("md", 0) != 0 && holder.rfind("dm-", 0) != 0;
        });
    }

    bool open(StorageBehind& found) {
        std::vector<std::string> nodes;
        for (const BlockBehind& device : devices_behind()) {
            nodes.push_back("/dev/" + device.name);
        }
        if (nodes.empty()) {
            return false;
        }
        const std::vector<OpenedBy> holders = processes_holding(paths_.proc, nodes);
        if (holders.empty()) {
            return false;
        }
        found.what = holders.front().file;
        found.holder = process_text(holders.front());
        return true;
    }

  private:
    // The block devices behind the function (disks and their partitions),
    // by name; looked for once.
    const std::vector<BlockBehind>& devices_behind() {
        if (devices_.has_value()) {
            return *devices_;
        }
        devices_.emplace();
        std::error_code ec;
        fs::directory_iterator it(fs::path(paths_.sysfs) / "class/block", ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code real_ec;
            const fs::path real = fs::canonical(it->path(), real_ec);
            if (!real_ec && is_below(real.string(), function_dir_)) {
                devices_->push_back({it->path().filename().string(), real});
            }
        }
        std::sort(devices_->begin(), devices_->end(),
                  [](const BlockBehind& a, const BlockBehind& b) { return a.name < b.name; });
        return *devices_;
    }

    // The block devices built on each device behind: its holders/, and every
    // device whose slaves/ name it. Each pair (device, holder) once, by name.
    const std::set<std::pair<std::string, std::string>>& holders() {
        if (holders_.has_value()) {
            return *holders_;
        }
        holders_.emplace();
        std::map<std::string, std::string> behind;  // place -> name
        for (const BlockBehind& device : devices_behind()) {
            behind[device.place.string()] = device.name;
            std::error_code ec;
            fs::directory_iterator it(device.place / "holders", ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                holders_->insert({device.name, it->path().filename().string()});
            }
        }
        std::error_code ec;
        fs::directory_iterator it(fs::path(paths_.sysfs) / "class/block", ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code slaves_ec;
            fs::directory_iterator slave(it->path() / "slaves", slaves_ec);
            for (; !slaves_ec && slave != fs::directory_iterator(); slave.increment(slaves_ec)) {
                std::error_code real_ec;
                const auto name = behind.find(fs::canonical(slave->path(), real_ec).string());
                if (!real_ec && name != behind.end()) {
                    holders_->insert({name->second, it->path().filename().string()});
                }
            }
        }
        return *holders_;
    }

    // The first device behind with a holder that `counts` (holder's name,
    // its folder in sysfs).
    template <typename Counts>
    bool held_by(StorageBehind& found, Counts counts) {
        for (const auto& [device, holder] : holders()) {
            if (counts(holder, fs::path(paths_.sysfs) / "class/block" / holder)) {
                found.what = "/dev/" + device;
                found.holder = holder;
                return true;
            }
        }
        return false;
    }

    const KernelPaths& paths_;
    std::string function_dir_;
    MountSearch own_;
    std::optional<std::vector<BlockBehind>> devices_;
    std::optional<std::set<std::pair<std::string, std::string>>> holders_;
};

// The storage table: each way storage behind a function is in use, in the
// order they are looked for, and the line that refuses the controller for
// it ({what}, {function} and {holder} filled in).
struct StorageRule {
    StorageUse use;
    bool (StorageCheck::*find)(StorageBehind& found);
    const char* line;
};

constexpr StorageRule STORAGE_TABLE[] = {
    {StorageUse::mounted, &StorageCheck::mounted,
     "{what} is mounted from storage behind {function}; run the update from storage on another "
     "controller"},
    {StorageUse::swap, &StorageCheck::swap,
     "Swap space {what} is on storage behind {function}; turn it off (swapoff) and run the update "
     "again"},
    {StorageUse::mounted_elsewhere, &StorageCheck::mounted_elsewhere,
     "{what} is mounted from storage behind {function} in the mount namespace of {holder}; "
     "unmount it there and run the update again"},
    {StorageUse::array_member, &StorageCheck::array_member,
     "{what} on storage behind {function} is a member of the md array {holder}; stop the array "
     "and run the update again"},
    {StorageUse::device_mapper, &StorageCheck::device_mapper,
     "{what} on storage behind {function} is in use by the device-mapper device {holder}; close "
     "it or deactivate its volume group and run the update again"},
    {StorageUse::held_by_device, &StorageCheck::held_by_device,
     "{what} on storage behind {function} is in use by the block device {holder}; stop it and "
     "run the update again"},
    {StorageUse::open, &StorageCheck::open,
     "{what} on storage behind {function} is held open by {holder}; stop it and run the update "
     "again"},
};

void fill(std::string& text, std::string_view field, const std::string& value) {
    const std::size_t at = text.find(field);
    if (at != std::string::npos) {
        text.replace(at, field.size(), value);
    }
}

}  // namespace

StorageBehind storage_behind_function(const KernelPaths& paths, const std::string& function_name) {
    StorageBehind found;
    std::error_code ec;
    const fs::path function_dir =
        fs::canonical(fs::path(paths.sysfs) / "bus/pci/devices" / function_name, ec);
    if (ec) {
        return found;
    }
    StorageCheck check(paths, function_dir.string());
    found.unchecked = check.unchecked();
    for (const StorageRule& rule : STORAGE_TABLE) {
        if ((check.*rule.find)(found)) {
            found.use = rule.use;
            return found;
        }
    }
    return found;
}

std::string storage_refusal(const StorageBehind& found, const std::string& function_name) {
    for (const StorageRule& rule : STORAGE_TABLE) {
        if (rule.use == found.use) {
            std::string line = rule.line;
            fill(line, "{what}", found.what);
            fill(line, "{function}", function_name);
            fill(line, "{holder}", found.holder);
            line += '\n';
            return line;
        }
    }
    return std::string();
}

}  // namespace korvfw
