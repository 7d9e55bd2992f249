// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/claim_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace korvfw {
namespace {

// The string copies the message at once, because the text may sit in the local buffer that goes
// out of scope on return.
std::string error_text(int error) {
    char text[128];
    return ::strerror_r(error, text, sizeof text);
}

// A driver or override name as sysfs shows it.
bool is_driver_name(const std::string& name) {
    // Names are 1 to 64 letters, digits, '_', '-' or '.'. A blank, slash or line end is refused,
    // since it would break the one-line "key value" format or form a path.
    return !name.empty() && name.size() <= 64 &&
           name.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
               "0123456789_-.") == std::string::npos;
}

// read refuses a file that fills this buffer, so a stored record holds at most 511 bytes.
constexpr std::size_t MAX_RECORD = 512;

// "driver NAME" | "driver ?" (unknown), "override NAME", "power VALUE":
// each line optional, in any order; anything else makes it no record.
bool parse(const std::string& text, ClaimRecord& record) {
    // Each line is split at its first blank. "power auto" sets power to "auto", while "driver"
    // with no blank or an empty line refuses the whole text. Empty text passes and leaves every
    // field empty.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            return false;
        }
        const std::string key = line.substr(0, blank);
        const std::string value = line.substr(blank + 1);
        // This test comes before the name check because '?' is not a name character.
        if (key == "driver" && value == "?") {
            record.driver_unknown = true;
        } else if (!is_driver_name(value)) {
            return false;
        } else if (key == "driver") {
            record.driver = value;
        } else if (key == "override") {
            record.override_name = value;
        } else if (key == "power") {
            record.power = value;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// "0000:03:00.0" passes. "0000:0A:00.0" fails on its upper-case letter. ".", ".." and the
// ".NAME.new" temporary files fail on length or shape.
bool is_function_name(const std::string& name) {
    // DDDD:BB:DD.F in lower-case hexadecimal.
    static constexpr char SHAPE[] = "xxxx:xx:xx.x";
    if (name.size() != sizeof SHAPE - 1) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (SHAPE[i] == 'x' ? !hex : c != SHAPE[i]) {
            return false;
        }
    }
    return true;
}

int ClaimRecords::open_folder(bool make, std::string& error) const {
    // EEXIST is accepted, since an earlier write may already have made the folder; the ownership
    // check below still applies to it.
    if (make && ::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        error = error_text(errno);
        return -1;
    }
    // O_NOFOLLOW refuses a symbolic link in place of the folder, and O_DIRECTORY refuses anything
    // that is not a folder.
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = error_text(errno);
        return -1;
    }
    struct stat info {};
    // Mode 022 covers the group and other write bits; either one makes the folder refused.
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        ::close(fd);
        error = "it is not a folder of this user's alone";
        return -1;
    }
    return fd;
}

bool ClaimRecords::write(const ClaimRecord& record, std::string& error) const {
    const int folder = open_folder(true, error);
    if (folder < 0) {
        return false;
    }
    std::string text;
    if (record.driver_unknown) {
        text += "driver ?\n";
    } else if (!record.driver.empty()) {
        text += "driver " + record.driver + "\n";
    }
    if (!record.override_name.empty()) {
        text += "override " + record.override_name + "\n";
    }
    if (!record.power.empty()) {
        text += "power " + record.power + "\n";
    }
    // The leading '.' keeps the temporary file from matching is_function_name, so all() never
    // lists it. A leftover from a killed write is unlinked first so that O_EXCL can succeed.
    const std::string fresh = "." + record.function + ".new";
    ::unlinkat(folder, fresh.c_str(), 0);
    const int fd =
        ::openat(folder, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        const ssize_t done = ::write(fd, text.data(), text.size());
        ok = done == static_cast<ssize_t>(text.size());
        if (!ok) {
            error = done < 0 ? error_text(errno) : "short write";
        }
        // The close result counts toward success. Because the rename comes only after a whole
        // write, a reader sees the old file or the new one, never a partial one.
        ok = ::close(fd) == 0 && ok;
        if (ok && ::renameat(folder, fresh.c_str(), folder, record.function.c_str()) != 0) {
            error = error_text(errno);
            ok = false;
        }
        if (!ok) {
            ::unlinkat(folder, fresh.c_str(), 0);
        }
    } else {
        error = error_text(errno);
    }
    ::close(folder);
    return ok;
}

bool ClaimRecords::read(const std::string& function, ClaimRecord& record) const {
    std::string error;
    const int folder = open_folder(false, error);
    // The name check also keeps function from reaching outside the folder.
    if (folder < 0 || !is_function_name(function)) {
        if (folder >= 0) {
            ::close(folder);
        }
        return false;
    }
    const int fd = ::openat(folder, function.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    if (fd < 0) {
        return false;
    }
    char text[MAX_RECORD];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    // Only one read is made, so a read that fills the buffer is treated as a record that is too
    // long.
    if (got < 0 || static_cast<std::size_t>(got) == sizeof text) {
        return false;
    }
    // The record is reset first, so no field left over from the caller mixes into the parsed one.
    record = ClaimRecord{};
    record.function = function;
    return parse(std::string(text, static_cast<std::size_t>(got)), record);
}

std::vector<ClaimRecord> ClaimRecords::all() const {
    std::vector<ClaimRecord> records;
    std::string error;
    const int folder = open_folder(false, error);
    if (folder < 0) {
        return records;
    }
    // fdopendir takes over the folder descriptor and closedir closes it, so close is called here
    // only when fdopendir fails.
    DIR* listing = ::fdopendir(folder);
    if (listing == nullptr) {
        ::close(folder);
        return records;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        if (is_function_name(entry->d_name)) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(listing);
    // Sorting gives a fixed order, and each read opens and checks the folder again.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        ClaimRecord record;
        if (read(name, record)) {
            records.push_back(record);
        }
    }
    return records;
}

void ClaimRecords::remove(const std::string& function) const {
    std::string error;
    const int folder = open_folder(false, error);
    // Failures are ignored: with no safe folder or no file, there is nothing to remove.
    if (folder >= 0) {
        ::unlinkat(folder, function.c_str(), 0);
        ::close(folder);
    }
}

}  // namespace korvfw
