// SPDX-License-Identifier: Apache-2.0
// The machine file and its flash files on disk: opening without waiting,
// the lock, and which files of a run are the same file.
#include "sim/machine_file/machine_file.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/console.h"
#include "base/descriptor_io.h"
#include "platform/open_file.h"

namespace korvfw::sim {

std::string controller_name(std::size_t index, const PciLocation& at) {
    return "controllers[" + std::to_string(index) + "] (bus " + std::to_string(at.bus) +
           ", device " + std::to_string(at.device) + ", function " + std::to_string(at.function) +
           ")";
}

void MachineFileLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);  // releases the flock
        fd_ = -1;
    }
}

namespace {

// Reads until `size` bytes or the end of the file; the count read, or -1 with
// `error` set.
std::int64_t read_up_to(int fd, std::uint8_t* data, std::size_t size, std::string& error) {
    const ssize_t got = read_all(fd, data, size);
    if (got < 0) {
        error = std::strerror(errno);
    }
    return got;
}

// Opens the machine file without waiting (a pipe or a device is refused, never
// read), and with `wait_for_lock` takes its lock, opening it again when the
// name was replaced while waiting.
int open_machine_file(const std::filesystem::path& path, bool wait_for_lock,
                      const std::string& waiting_note, std::string& error) {
    bool noted = false;
    for (;;) {
        std::uint64_t size = 0;
        errno = 0;  // after a failed open, the open's errno
        const int fd = open_regular_file(path.c_str(), size, error);
        if (fd < 0) {
            if (errno == ENOENT) {
                error = "no such file";
            } else if (error != "not a regular file") {
                error = "cannot be read: " + error;
            }
            return -1;
        }
        if (!wait_for_lock) {
            return fd;
        }
        int locked = ::flock(fd, LOCK_EX | LOCK_NB);
        if (locked != 0 && errno == EWOULDBLOCK) {
            if (!noted && !waiting_note.empty()) {
                noted = true;
                // Said once, however many times the file is replaced meanwhile.
                write_to_descriptor(STDERR_FILENO, waiting_note.data(), waiting_note.size());
            }
            while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
        }
        if (locked != 0) {
            error = std::string("cannot be locked: ") + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        // A run before us may have replaced the file (its write-back renames a
        // new file over the name): then the lock is on the old one.
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            return fd;
        }
        ::close(fd);
    }
}

bool read_machine_text(int fd, std::string& text, std::string& error) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    if (static_cast<std::uint64_t>(info.st_size) > MAX_MACHINE_FILE_BYTES) {
        error = "larger than 1 MiB, too large for a machine file";
        return false;
    }
    // One byte more than the cap, to catch a file that grew since fstat.
    text.assign(MAX_MACHINE_FILE_BYTES + 1, '\0');
    const std::int64_t done =
        read_up_to(fd, reinterpret_cast<std::uint8_t*>(text.data()), text.size(), error);
    if (done < 0) {
        error = "cannot be read: " + error;
        return false;
    }
    if (static_cast<std::uint64_t>(done) > MAX_MACHINE_FILE_BYTES) {
        error = "larger than 1 MiB, too large for a machine file";
        return false;
    }
    text.resize(static_cast<std::size_t>(done));
    return true;
}

// The file a name reaches, for comparison: its device and inode when it
// exists, and its absolute path with links and ".." resolved.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::filesystem::path resolved;
};

FileIdentity identify(const std::filesystem::path& path) {
    FileIdentity id;
    std::error_code ec;
    id.resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    if (ec) {
        id.resolved = std::filesystem::absolute(path, ec).lexically_normal();
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        id.exists = true;
        id.device = info.st_dev;
        id.inode = info.st_ino;
    }
    return id;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    if (a.exists && b.exists) {
        return a.device == b.device && a.inode == b.inode;
    }
    return a.resolved == b.resolved;
}

}  // namespace

bool load_machine_file(const std::filesystem::path& path, MachineSetup& out, std::string& error,
                       MachineFileLock* lock) {
    const int fd = open_machine_file(path, lock != nullptr,
                                     lock != nullptr ? lock->waiting_note : std::string(), error);
    if (fd < 0) {
        return false;
    }
    std::string text;
    const bool read = read_machine_text(fd, text, error);
    if (lock != nullptr) {
        lock->release();
        lock->fd_ = fd;
    } else {
        ::close(fd);
    }
    if (!read) {
        return false;
    }
    std::filesystem::path folder = path.parent_path();
    if (!parse_machine(text, folder.empty() ? "." : folder, out, error)) {
        return false;
    }
    out.path = path;
    return true;
}

bool read_flash_file(const std::filesystem::path& path, std::vector<std::uint8_t>& flash,
                     std::string& error) {
    std::uint64_t size = 0;
    errno = 0;  // after a failed open, the open's errno
    const int fd = open_regular_file(path.c_str(), size, error);
    if (fd < 0 && errno == ENOENT) {
        return true;  // an erased chip
    }
    if (fd < 0) {
        error =
            error == "not a regular file" ? "is not a regular file" : "cannot be read: " + error;
        return false;
    }
    if (size > flash.size()) {
        ::close(fd);
        error = "holds " + std::to_string(size) + " bytes, more than the flash size " +
                std::to_string(flash.size());
        return false;
    }
    // Read straight into the chip; a file that grew since it was opened is
    // cut at the chip's size, one that shrank is padded.
    const std::int64_t got = read_up_to(fd, flash.data(), flash.size(), error);
    ::close(fd);
    if (got < 0) {
        error = "cannot be read: " + error;
        return false;
    }
    std::fill(flash.begin() + static_cast<std::ptrdiff_t>(got), flash.end(), 0xFF);
    return true;
}

bool check_flash_files(const MachineSetup& setup, const std::vector<std::string>& tool_words,
                       const std::filesystem::path& tool_folder, std::string& error) {
    struct RunFile {
        std::string what;
        FileIdentity id;
    };
    std::vector<RunFile> run_files;
    if (!setup.path.empty()) {
        run_files.push_back({"the machine file", identify(setup.path)});
    }
    for (const char* name : {"korvfw.cfg", "korvfw.new"}) {
        run_files.push_back({std::string("the tool's ") + name, identify(tool_folder / name)});
    }
    for (const std::string& word : tool_words) {
        if (!word.empty()) {
            run_files.push_back({"the tool's file \"" + word + "\"", identify(tool_folder / word)});
        }
    }
    std::vector<FileIdentity> flash_files;
    for (std::size_t i = 0; i < setup.controllers.size(); ++i) {
        const ControllerSetup& controller = setup.controllers[i];
        const std::string prefix = controller_name(i, controller.location) + ": ";
        if (controller.flash_file.empty()) {
            flash_files.emplace_back();
            continue;
        }
        const FileIdentity id = identify(controller.flash_file);
        for (const RunFile& file : run_files) {
            if (same_file(id, file.id)) {
                error = prefix + "\"flash_file\" is " + file.what;
                return false;
            }
        }
        for (std::size_t j = 0; j < flash_files.size(); ++j) {
            if (!setup.controllers[j].flash_file.empty() && same_file(id, flash_files[j])) {
                error = prefix + "\"flash_file\" is already the flash of controllers[" +
                        std::to_string(j) + "]";
                return false;
            }
        }
        flash_files.push_back(id);
    }
    return true;
}

void build_machine(MachineSetup setup, Machine& machine) {
    machine.set_shared_bus(setup.shared_bus);
    machine.set_shared_latch(setup.shared_latch);
    for (ControllerSetup& controller : setup.controllers) {
        machine.add_controller(std::move(controller));
    }
}

}  // namespace korvfw::sim
