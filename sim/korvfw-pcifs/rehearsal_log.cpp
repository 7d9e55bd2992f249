// SPDX-License-Identifier: Apache-2.0
#include "sim/korvfw-pcifs/rehearsal_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvfw::sim {

namespace {

constexpr const char* DEV = "/dev";
// The socket syslog(3) sends to; start binds it inside the fresh tmpfs, so the host's own log
// socket is never touched.
constexpr const char* LOG_SOCKET = "/dev/log";

// Every entry of the host's /dev (open as `old_dev`) but `log`, bound into
// the fresh /dev: nodes and folders (with what is mounted below them) are the
// host's own, links are copied.
bool copy_dev(int old_dev, std::string& error) {
    // `old_dev` is an O_PATH handle, which readdir cannot use, so a readable handle to the same
    // folder is opened through it; by path, /dev now names the empty tmpfs.
    const int list_fd = ::openat(old_dev, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* list = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (list == nullptr) {
        error = std::string("cannot read /dev: ") + std::strerror(errno);
        if (list_fd >= 0) {
            ::close(list_fd);
        }
        return false;
    }
    bool ok = true;
    while (const dirent* entry = ::readdir(list)) {
        const std::string name = entry->d_name;
        // `log` is left out because start binds this process's socket at that name.
        if (name == "." || name == ".." || name == "log") {
            continue;
        }
        const std::string here = std::string(DEV) + "/" + name;
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW makes a link show up as a link, so it is copied rather than bound.
        if (::fstatat(old_dev, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // gone meanwhile
        }
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            // readlinkat adds no terminator, hence one byte kept free; an empty or unreadable link
            // is skipped.
            const ssize_t got = ::readlinkat(old_dev, name.c_str(), target, sizeof target - 1);
            if (got > 0) {
                target[got] = '\0';
                // A failed link marks the copy as failed but does not stop it; only a failed bind
                // ends the loop.
                ok = ::symlink(target, here.c_str()) == 0 && ok;
            }
            continue;
        }
        bool made;
        if (S_ISDIR(info.st_mode)) {
            // A bind needs a mount point of the same kind: a folder for a folder, an empty file
            // for a device, socket or fifo.
            made = ::mkdir(here.c_str(), info.st_mode & 07777) == 0;
        } else {
            const int fd = ::open(here.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            made = fd >= 0 && ::close(fd) == 0;
        }
        // The host's entry is reached through the descriptor, since /dev by path is the tmpfs;
        // MS_REC brings along what is mounted below folders.
        const std::string source = "/proc/self/fd/" + std::to_string(old_dev) + "/" + name;
        if (!made ||
            ::mount(source.c_str(), here.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            error = here + ": cannot bind the host's entry: " + std::strerror(errno);
            ok = false;
            break;
        }
    }
    ::closedir(list);
    return ok;
}

}  // namespace

LogRecord parse_log_datagram(const std::string& datagram) {
    static const char* const LEVELS[] = {"emerg",   "alert",  "crit", "err",
                                         "warning", "notice", "info", "debug"};
    std::string line = datagram;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) {
        line.pop_back();
    }
    const std::size_t close = line.find('>');
    // Accepts only "<digits>" with at least one digit: "<>" fails the close < 2 test, and any
    // non-digit before '>' fails the last test.
    if (line.empty() || line[0] != '<' || close == std::string::npos || close < 2 ||
        line.find_first_not_of("0123456789", 1) != close) {
        return {"unknown", line};
    }
    // The low three bits are the severity: "<13>" gives 13 & 7 = 5, "notice".
    const int priority = std::stoi(line.substr(1, close - 1));
    const std::size_t text = line.find("]: ", close);
    return {LEVELS[priority & 7],
            text == std::string::npos ? line.substr(close + 1) : line.substr(text + 3)};
}

bool RehearsalLog::start(std::string& error) {
    // Taken before the tmpfs covers /dev, so the host's entries stay reachable.
    const int old_dev = ::open(DEV, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_dev < 0) {
        error = std::string("/dev: ") + std::strerror(errno);
        return false;
    }
    if (::mount("korvfw-rehearsal-dev", DEV, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) {
        error = std::string("cannot mount a private /dev: ") + std::strerror(errno);
        ::close(old_dev);
        return false;
    }
    const bool copied = copy_dev(old_dev, error);
    ::close(old_dev);
    if (copied) {
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, LOG_SOCKET, sizeof address.sun_path - 1);
        // Mode 0666 lets the program send whatever user it runs as.
        if (socket_ < 0 ||
            ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(LOG_SOCKET, 0666) != 0) {
            error = std::string("cannot make ") + LOG_SOCKET + ": " + std::strerror(errno);
        } else {
            return true;
        }
    }
    // On failure the lazy unmount uncovers the host's /dev again.
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    ::umount2(DEV, MNT_DETACH);
    return false;
}

void RehearsalLog::receive_in_background() {
    if (socket_ >= 0 && !reader_.joinable()) {
        reader_ = std::thread(&RehearsalLog::receive, this);
    }
}

void RehearsalLog::receive() {
    char buffer[8192];
    for (;;) {
        pollfd ready{socket_, POLLIN, 0};
        // The 100 ms timeout bounds how long an idle reader takes to see stopping_.
        const int got = ::poll(&ready, 1, 100);
        if (got > 0) {
            const ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                const std::lock_guard<std::mutex> hold(mutex_);
                records_.push_back(
                    parse_log_datagram(std::string(buffer, static_cast<std::size_t>(n))));
            }
            // Each datagram is followed by another poll, so records already waiting are drained
            // before stopping_ is checked.
            continue;
        }
        if (stopping_) {
            return;  // nothing waiting, and the program has gone
        }
    }
}

std::vector<LogRecord> RehearsalLog::finish() {
    if (reader_.joinable()) {
        // The reader exits at its first empty poll after this.
        stopping_ = true;
        reader_.join();
    }
    const std::lock_guard<std::mutex> hold(mutex_);
    return records_;
}

RehearsalLog::~RehearsalLog() {
    // Joining before the socket is closed keeps the reader from polling a closed descriptor; a
    // second finish only returns the records again.
    finish();
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

}  // namespace korvfw::sim
