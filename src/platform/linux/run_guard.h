// SPDX-License-Identifier: Apache-2.0
// What a hardware run checks before it touches any controller: one run at a
// time, and the rights to reach configuration space.
#pragma once

#include <string>

namespace korvfw {

class SysfsConfigPorts;
class RawPorts;

// Only root can create files in /run, so nothing can be planted at this path.
inline constexpr const char* KORVFW_LOCK_PATH = "/run/korvfw.lock";
inline constexpr const char* KERNEL_LOCKDOWN_PATH = "/sys/kernel/security/lockdown";

enum class GuardStatus {
    READY,
    NO_RIGHTS,      // not root, or configuration space beyond 64 bytes is hidden
    LOCKED_DOWN,    // kernel lockdown refuses configuration writes and port access
    BUSY,           // another run holds the lock
    LOCK_UNUSABLE,  // the lock path is a link, not a plain file of ours, or cannot be opened
    NO_PORTS,       // the kernel was built without port access for processes (raw ports)
};

// An exclusive flock held on the lock file for the life of the object (the
// whole run); the kernel drops it when the process ends, however it ends.
class RunLock {
  public:
    RunLock() = default;
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // Opens or creates path (mode 0600, never through a symbolic link) and
    // takes the lock without waiting. A file that is not a regular file owned
    // by this user with one link is refused.
    GuardStatus take(const char* path);
    void release();
    // Why the last take() returned LOCK_UNUSABLE ("it is a symbolic link",
    // "it is a folder", the kernel's text, ...); empty otherwise.
    const std::string& problem() const { return problem_; }

  private:
    int fd_ = -1;
    std::string problem_;
};

// Reads the kernel lockdown state file; a missing file or "[none]" selected
// is READY, any other selected mode is LOCKED_DOWN.
GuardStatus check_lockdown(const char* lockdown_path);

// The rights check of the configuration file backend, on one present
// function's file (empty: no functions, nothing to check): it must open for
// reading and writing, and a read of the whole 256-byte header must not come
// back short, as it does for a process without CAP_SYS_ADMIN. Only reads.
GuardStatus check_config_rights(const std::string& config_path);

// The gates of the two backends: lock first, so that a refused second run
// reaches nothing, then lockdown, then the backend's own rights.
GuardStatus guard_sysfs_run(RunLock& lock, const char* lock_path, const char* lockdown_path,
                            const SysfsConfigPorts& ports);
#if defined(__x86_64__) || defined(__i386__)
GuardStatus guard_raw_run(RunLock& lock, const char* lock_path, const char* lockdown_path,
                          RawPorts& ports);
#endif

// Prints the one-line reason for a refused run through the console;
// `lock_problem` is RunLock::problem() (LOCK_UNUSABLE only).
void guard_report(GuardStatus status, const char* lock_path, const std::string& lock_problem = "");

}  // namespace korvfw
