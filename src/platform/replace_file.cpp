// SPDX-License-Identifier: Apache-2.0
#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/descriptor_io.h"

namespace korvfw {

namespace {

// Permission bits for the new file: those of the regular file it replaces
// when that file belongs to this user; otherwise (no file, a link, or a file
// planted by someone else) 0644 under the process's umask, so that a planted
// file lends none of its bits (set-user-ID, world-writable) to ours. A link
// is not followed: its target's bits stay its own.
mode_t new_file_mode(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        return info.st_mode & 07777;
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0644 & ~mask;
}

// Makes the rename itself durable. Best effort: the new file is in place and
// complete whatever happens here.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

bool replace_file(const std::filesystem::path& path, const void* data, std::size_t size,
                  std::string& error) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // The temporary name: ".NAME.XXXXXX" in the same folder, for mkostemp.
    std::string temp_name = ".";
    temp_name += path.filename().string();
    temp_name += ".XXXXXX";
    std::string temp = (folder / temp_name).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    const mode_t mode = new_file_mode(path);
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, data, size) && ::fsync(fd) == 0;
    int saved = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok) {
        if (::rename(temp.c_str(), path.c_str()) == 0) {
            sync_folder(folder);
            return true;
        }
        saved = errno;
    }
    ::unlink(temp.c_str());
    error = std::strerror(saved != 0 ? saved : EIO);
    return false;
}

}  // namespace korvfw
