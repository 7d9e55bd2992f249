// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/open_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace korvfw {
namespace {

namespace fs = std::filesystem;

// Accepts only names made wholly of decimal digits, so entries such as "self" or "thread-self" are
// skipped; an empty name is refused as well.
bool is_pid(const std::string& name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Any error opening or stepping through the folder ends the walk without a report, so a missing
// proc yields the ids found so far, possibly none.
std::vector<std::string> process_ids(const std::string& proc) {
    std::vector<std::string> found;
    std::error_code ec;
    fs::directory_iterator it(proc, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_pid(name)) {
            found.push_back(name);
        }
    }
    // Orders by number without parsing: shorter digit strings come first and equal lengths compare
    // as text, so "9" comes before "10" and "100".
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return found;
}

std::string process_text(const OpenedBy& process) {
    std::string text = "process ";
    text += process.pid;
    text += " (";
    text += process.name;
    text += ")";
    return text;
}

std::vector<OpenedBy> processes_holding(const std::string& proc,
                                        const std::vector<std::string>& files) {
    std::vector<OpenedBy> found;
    for (const std::string& pid : process_ids(proc)) {
        const fs::path process = fs::path(proc) / pid;
        std::error_code fd_ec;
        std::string held;
        // A process that has exited or whose fd folder cannot be read fails here and is passed
        // over.
        fs::directory_iterator fds(process / "fd", fd_ec);
        // The walk stops at the first matching descriptor, so a process is reported once, with
        // that file.
        for (; held.empty() && !fd_ec && fds != fs::directory_iterator(); fds.increment(fd_ec)) {
            std::error_code link_ec;
            // The link text is compared exactly with each entry of files, so those paths must be
            // spelled as the kernel writes descriptor links.
            const std::string target = fs::read_symlink(fds->path(), link_ec).string();
            if (!link_ec && std::find(files.begin(), files.end(), target) != files.end()) {
                held = target;
            }
        }
        if (!held.empty()) {
            // If comm cannot be read, the name stays empty but the process is still reported.
            std::ifstream comm(process / "comm");
            std::string name;
            std::getline(comm, name);
            found.push_back({pid, name, held});
        }
    }
    return found;
}

std::string user_space_holders(const KernelPaths& paths, const std::string& function_name) {
    const fs::path function = fs::path(paths.sysfs) / "bus/pci/devices" / function_name;
    std::error_code ec;
    // The device files through which user space reaches the function: its
    // VFIO group (and, on newer kernels, its VFIO device), or its uio device.
    std::vector<std::string> files;
    // The iommu_group link ends in the group number: a link to .../iommu_groups/12 gives
    // "/dev/vfio/12".
    const fs::path group = fs::read_symlink(function / "iommu_group", ec);
    if (!ec) {
        files.push_back("/dev/vfio/" + group.filename().string());
    }
    for (const char* folder : {"vfio-dev", "uio"}) {
        // Each constructor call resets ec, so a failed iommu_group read or a missing first folder
        // does not stop the next folder.
        fs::directory_iterator it(function / folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // An entry "uio0" becomes "/dev/uio0", and an entry "vfio0" under vfio-dev becomes
            // "/dev/vfio/devices/vfio0".
            files.push_back(std::string(folder) == "uio" ? "/dev/" + name
                                                         : "/dev/vfio/devices/" + name);
        }
    }
    std::string holders;
    for (const OpenedBy& process : processes_holding(paths.proc, files)) {
        if (!holders.empty()) {
            holders += ", ";
        }
        holders += process_text(process);
    }
    return holders;
}

}  // namespace korvfw
