/*
 * Persists a simulated machine's state after a run. Each controller's flash goes back to its flash
 * file when it was touched and no longer matches what that file would load. Running versions the
 * machine file would not reproduce are written into its JSON in one pass. Every file is replaced
 * by writing a synced temporary in the same folder and renaming it over the target. A failure is
 * reported to err and the remaining files are still handled.
 */
#include "sim/write_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "sim/controller.h"

namespace korvfw::sim {

namespace {

// Slice in which a flash file is compared with the chip.
constexpr std::size_t COMPARE_SLICE = 0x10000;

// Retries on EINTR. A write that takes nothing counts as failed, so the loop cannot spin.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

// Permission bits for the new file: those of the file it replaces, or what a
// plain create would give under the process's umask.
mode_t new_file_mode(const std::filesystem::path& path) {
    struct stat info {};
    // Keeps all permission bits, including setuid, setgid and sticky, of an existing regular file.
    // A missing or non-regular path falls through to the umask.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        return info.st_mode & 07777;
    }
    // The umask can only be read by setting it, so it is set to 0 and restored at once. A mask of
    // 022 gives 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool replace_file(const std::filesystem::path& path, const void* data, std::size_t size,
                  std::string& error) {
    // The temporary sits beside the target so that rename replaces it in one step. An empty parent
    // means the current folder.
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp fills in the X's inside temp, so temp then names the file to rename or unlink.
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    const mode_t mode = new_file_mode(path);
    // The mode is set explicitly rather than left as mkstemp's. fsync comes before rename so the
    // data is on disk before the name points at it.
    bool ok = ::fchmod(fd, mode) == 0 &&
              write_all(fd, static_cast<const std::uint8_t*>(data), size) && ::fsync(fd) == 0;
    // errno is saved right after the failing step, before close can change it. A close error
    // counts only when everything before it succeeded.
    int saved = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok) {
        if (::rename(temp.c_str(), path.c_str()) == 0) {
            return true;
        }
        saved = errno;
    }
    ::unlink(temp.c_str());
    // A failure that left no saved errno is reported as EIO.
    error = std::strerror(saved != 0 ? saved : EIO);
    return false;
}

// True when loading the file would not give this flash back. A file that exists but cannot be
// opened, or whose existence cannot be checked, counts as different.
bool flash_differs_from_file(const std::vector<std::uint8_t>& flash,
                             const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        if (std::filesystem::exists(file, ec) || ec) {
            return true;
        }
        // A missing file was an erased chip.
        return std::any_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b != 0xFF; });
    }
    std::unique_ptr<char[]> slice(new char[COMPARE_SLICE]);
    std::size_t offset = 0;
    while (offset < flash.size()) {
        // A short read means the file ended. For a 0x18000-byte flash and a 0x12000-byte file, the
        // second slice wants 0x8000 and gets 0x2000. Then bytes 0x12000 to 0x17FFF must all be
        // 0xFF.
        const std::size_t want = std::min(COMPARE_SLICE, flash.size() - offset);
        in.read(slice.get(), static_cast<std::streamsize>(want));
        if (in.bad()) {
            return true;
        }
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        if (std::memcmp(slice.get(), flash.data() + offset, got) != 0) {
            return true;
        }
        // Past the file's end the chip was loaded with 0xFF.
        for (std::size_t i = offset + got; i < offset + want; ++i) {
            if (flash[i] != 0xFF) {
                return true;
            }
        }
        offset += want;
        if (got < want) {
            break;
        }
    }
    // Only reached after a short read. File bytes beyond the flash size are never read and do not
    // count as a difference.
    for (; offset < flash.size(); ++offset) {
        if (flash[offset] != 0xFF) {
            return true;
        }
    }
    return false;
}

// Bytes 01 02 03 04 05 06 give "010203_04_05_06", 15 characters plus the terminator in text[16].
std::string version_text(const FirmwareVersion& version) {
    const std::uint8_t* b = version.bytes;
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x_%02x_%02x_%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return text;
}

bool set_running_versions(const std::string& text,
                          const std::vector<std::pair<std::size_t, FirmwareVersion>>& versions,
                          std::string& out, std::string& error) {
    // ordered_json keeps the keys in the order the file gives them.
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("controllers") ||
        !document["controllers"].is_array()) {
        error = "the machine file is no longer a machine file";
        return false;
    }
    nlohmann::ordered_json& list = document["controllers"];
    for (const auto& [index, version] : versions) {
        // An index past the list or a non-object entry fails the whole update, and out is left
        // untouched.
        if (index >= list.size() || !list[index].is_object()) {
            error = "the machine file is no longer a machine file";
            return false;
        }
        list[index]["running_version"] = version_text(version);
    }
    out = document.dump(2) + "\n";
    return true;
}

// Flash files are handled one by one. Versions are gathered and written to the machine file in a
// single replace at the end. The result is false if any write failed.
bool write_back(Machine& machine, const std::filesystem::path& machine_file,
                const std::string& machine_text, std::ostream& err) {
    bool ok = true;
    std::vector<std::pair<std::size_t, FirmwareVersion>> versions;
    for (std::size_t i = 0; i < machine.controller_count(); ++i) {
        const Controller& controller = machine.controller(i);
        const ControllerSetup& setup = controller.setup();
        const std::vector<std::uint8_t>& flash = controller.flash();
        if (!setup.flash_file.empty() && controller.flash_touched() &&
            flash_differs_from_file(flash, setup.flash_file)) {
            std::string error;
            if (!replace_file(setup.flash_file, flash.data(), flash.size(), error)) {
                err << "korvfw-sim: " << setup.flash_file << ": cannot write: " << error << '\n';
                ok = false;
            }
        }
        // The file must give the version that runs now on the next load: a
        // version that it names, or else the one of the image in section 1.
        const FirmwareVersion running = controller.running_version();
        // If the file names no running_version and section 1 holds version X while Y is running,
        // then Y is recorded.
        const FirmwareVersion next_load =
            setup.running_version_given ? setup.running_version : section1_version(flash);
        if (running != next_load) {
            versions.emplace_back(i, running);
        }
    }
    // With nothing to record, or no machine file path, the machine file is left as it is.
    if (versions.empty() || machine_file.empty()) {
        return ok;
    }
    std::string text;
    std::string error;
    if (!set_running_versions(machine_text, versions, text, error) ||
        !replace_file(machine_file, text.data(), text.size(), error)) {
        err << "korvfw-sim: " << machine_file.string() << ": cannot write: " << error << '\n';
        ok = false;
    }
    return ok;
}

}  // namespace korvfw::sim
