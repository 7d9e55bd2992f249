// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/run_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/console.h"
#include "base/run_record.h"
#include "platform/linux/sysfs_config.h"
#if defined(__x86_64__) || defined(__i386__)
#include "platform/linux/raw_ports.h"
#endif

namespace korvfw {

RunLock::~RunLock() {
    release();
}

// Closing the descriptor drops the flock; setting fd_ to -1 makes release() repeatable, so the
// destructor never closes twice.
void RunLock::release() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

GuardStatus RunLock::take(const char* path) {
    // Any lock already held is dropped first, and the previous problem text is cleared, so
    // problem() describes only this attempt.
    release();
    problem_.clear();
    // O_NOFOLLOW makes open fail with ELOOP on a symbolic link, and O_CLOEXEC keeps the descriptor
    // out of programs this process starts.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        // Only root may create or open the lock in /run.
        if (errno == EACCES || errno == EPERM) {
            return GuardStatus::NO_RIGHTS;
        }
        problem_ = errno == ELOOP    ? "it is a symbolic link"
                   : errno == EISDIR ? "it is a folder"
                                     : std::strerror(errno);
        return GuardStatus::LOCK_UNUSABLE;
    }
    // The checks run on the opened descriptor rather than the path, so they describe the very file
    // that will be locked.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        problem_ = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem_ = "it is not a regular file";
    } else if (st.st_uid != geteuid()) {
        problem_ = "it belongs to another user";
    } else if (st.st_nlink != 1) {
        problem_ = "it has more than one name (a hard link)";
    }
    if (!problem_.empty()) {
        close(fd);
        return GuardStatus::LOCK_UNUSABLE;
    }
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK, reported as BUSY instead
    // of waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved before close(), which may overwrite it.
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) {
            return GuardStatus::BUSY;
        }
        problem_ = std::strerror(error);
        return GuardStatus::LOCK_UNUSABLE;
    }
    // Only a successful take keeps the descriptor; every failure path above has closed it.
    fd_ = fd;
    return GuardStatus::READY;
}

GuardStatus check_lockdown(const char* lockdown_path) {
    // Any failure to open, such as a missing file, counts as READY.
    int fd = open(lockdown_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return GuardStatus::READY;
    }
    // The zeroed buffer and a read of at most 127 bytes keep the text NUL-terminated for strchr.
    char text[128] = {};
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) {
        return GuardStatus::READY;
    }
    // The selected mode is the one in brackets: "[none] integrity confidentiality".
    const char* open_bracket = std::strchr(text, '[');
    // "[none] integrity confidentiality" gives READY; "none [integrity] confidentiality" finds
    // "[integrity]" and gives LOCKED_DOWN; text with no bracket gives READY.
    if (open_bracket == nullptr || std::strncmp(open_bracket, "[none]", 6) == 0) {
        return GuardStatus::READY;
    }
    return GuardStatus::LOCKED_DOWN;
}

GuardStatus check_config_rights(const std::string& config_path) {
    if (config_path.empty()) {
        return GuardStatus::READY;
    }
    int fd = open(config_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return GuardStatus::NO_RIGHTS;
    }
    unsigned char header[256];
    // Reads at offset 0 without moving a file position; a failed read (-1) or a short one, such as
    // 64 bytes for a process without the rights, gives NO_RIGHTS.
    ssize_t got = pread(fd, header, sizeof header, 0);
    close(fd);
    return got == static_cast<ssize_t>(sizeof header) ? GuardStatus::READY : GuardStatus::NO_RIGHTS;
}

GuardStatus guard_sysfs_run(RunLock& lock, const char* lock_path, const char* lockdown_path,
                            const SysfsConfigPorts& ports) {
    // Each later step runs only while status is still READY, so the first refusal is the one
    // returned.
    GuardStatus status = lock.take(lock_path);
    if (status == GuardStatus::READY) {
        status = check_lockdown(lockdown_path);
    }
    if (status == GuardStatus::READY) {
        status = check_config_rights(ports.first_config_path());
    }
    return status;
}

#if defined(__x86_64__) || defined(__i386__)
GuardStatus guard_raw_run(RunLock& lock, const char* lock_path, const char* lockdown_path,
                          RawPorts& ports) {
    GuardStatus status = lock.take(lock_path);
    if (status == GuardStatus::READY) {
        status = check_lockdown(lockdown_path);
    }
    if (status == GuardStatus::READY) {
        // ENOSYS becomes NO_PORTS; every other errno, EPERM included, becomes NO_RIGHTS.
        int error = ports.enable();
        if (error != 0) {
            status = error == ENOSYS ? GuardStatus::NO_PORTS : GuardStatus::NO_RIGHTS;
        }
    }
    return status;
}
#endif

// READY prints nothing; each refusal prints one line, recorded under its own note code.
void guard_report(GuardStatus status, const char* lock_path, const std::string& lock_problem) {
    switch (status) {
        case GuardStatus::READY:
            break;
        case GuardStatus::NO_RIGHTS:
            console_print_recorded(NOTE_NO_RIGHTS,
                                   "korvfw must run as root to reach PCI configuration space\n");
            break;
        case GuardStatus::LOCKED_DOWN:
            console_print_recorded(
                NOTE_LOCKED_DOWN,
                "Kernel lockdown forbids PCI configuration writes; korvfw cannot run\n");
            break;
        case GuardStatus::BUSY:
            console_print_recorded(
                NOTE_LOCK_HELD,
                "Another korvfw run is in progress; try again when it has finished\n");
            break;
        case GuardStatus::LOCK_UNUSABLE:
            // With no problem text, as when the default empty argument is passed, only the path is
            // named.
            if (lock_problem.empty()) {
                console_print_recorded(NOTE_LOCK_UNUSABLE, "Cannot use the lock file %s\n",
                                       lock_path);
            } else {
                console_print_recorded(NOTE_LOCK_UNUSABLE, "Cannot use the lock file %s: %s\n",
                                       lock_path, lock_problem.c_str());
            }
            break;
        case GuardStatus::NO_PORTS:
            console_print_recorded(
                NOTE_NO_PORTS,
                "This kernel gives no process access to I/O ports; use the default korvfw\n");
            break;
    }
}

}  // namespace korvfw
