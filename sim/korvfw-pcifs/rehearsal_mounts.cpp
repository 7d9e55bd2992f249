// SPDX-License-Identifier: Apache-2.0
#include "sim/korvfw-pcifs/rehearsal_mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/linux/claim_record.h"

namespace korvfw::sim {

namespace {

constexpr long FUSE_SUPER_MAGIC = 0x65735546;

// The mount namespace a process is in, as the kernel names it ("mnt:[N]").
std::string mount_namespace(const std::string& pid) {
    char target[64] = {};
    const ssize_t got = ::readlink(("/proc/" + pid + "/ns/mnt").c_str(), target, sizeof target - 1);
    return got > 0 ? std::string(target, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

// A namespace of its own, not its parent's, in which no mount is shared with
// another namespace: what `unshare --mount --propagation private` makes.
// Nothing mounted here can then reach the host. Empty when so, else why not.
std::string private_namespace_problem() {
    const std::string own = mount_namespace("self");
    const std::string parent = mount_namespace(std::to_string(::getppid()));
    if (own.empty() || parent.empty()) {
        return "cannot read the mount namespaces";
    }
    if (own == parent) {
        return "it runs in its parent's mount namespace";
    }
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // The optional fields, between the sixth field and " - ".
        const std::size_t end = line.find(" - ");
        if (line.substr(0, end).find(" shared:") != std::string::npos) {
            return "its mounts are shared with other namespaces";
        }
    }
    return "";
}

// The top-most mount on `point` is this file system, seen both ways: its type
// in the mount table, and FUSE's magic number from the file system itself.
bool mounted_here(const char* point) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line, type;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string id, parent, device, root, at, word;
        words >> id >> parent >> device >> root >> at;
        if (at != point) {
            continue;
        }
        while (words >> word && word != "-") {
        }
        words >> type;
    }
    struct statfs info {};
    return type == "fuse.korvfw-pcifs" && ::statfs(point, &info) == 0 &&
           static_cast<long>(info.f_type) == FUSE_SUPER_MAGIC;
}

// korvfw records each claim in CLAIM_RECORDS_PATH for its next run to
// finish what a killed run left. A rehearsed run's records describe the
// simulated functions: a folder of this namespace's own (an empty tmpfs) is
// mounted there, so that they never reach the host, where a run would take
// them for real functions; they end with the rehearsal. The folder is made
// first where the host has none, as korvfw makes it. Empty when done.
std::string private_claim_records() {
    if (::mkdir(korvfw::CLAIM_RECORDS_PATH, 0700) != 0 && errno != EEXIST) {
        return std::strerror(errno);
    }
    if (::mount("korvfw-rehearsal", korvfw::CLAIM_RECORDS_PATH, "tmpfs",
                MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700,size=1m") != 0) {
        return std::strerror(errno);
    }
    return {};
}

// Why the file system cannot be set up at `mount_point`, found before libfuse
// tries (it says little); empty when nothing is seen to be wrong.
std::string mount_problem(const std::string& mount_point) {
    struct stat info {};
    if (::stat(mount_point.c_str(), &info) != 0) {
        return mount_point + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return mount_point + ": not a folder";
    }
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::string("/dev/fuse: ") + std::strerror(errno);
    }
    ::close(fd);
    return "";
}

}  // namespace korvfw::sim
