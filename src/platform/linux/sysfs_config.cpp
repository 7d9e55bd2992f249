// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/sysfs_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/pci_address.h"

namespace korvfw {
namespace {

// Each thread's CONFIG_ADDRESS latches, one per object it has used: as on a
// machine where every block thread had its own address port. Objects are
// told apart by an id never given twice, so a new object at a freed address
// starts with a clear latch.
struct Latch {
    std::uint64_t owner;
    std::uint32_t address;
};
thread_local std::vector<Latch> latches;
std::atomic<std::uint64_t> next_object_id{1};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Parses "0000:BB:DD.F" exactly as the kernel names it (lower-case hex,
// domain 0 only) into a slot index; -1 for any other name.
int parse_function_name(const char* name) {
    if (std::strlen(name) != 12 || std::strncmp(name, "0000:", 5) != 0 || name[7] != ':' ||
        name[10] != '.') {
        return -1;
    }
    const int digits[5] = {hex_digit(name[5]), hex_digit(name[6]), hex_digit(name[8]),
                           hex_digit(name[9]), hex_digit(name[11])};
    for (int d : digits) {
        if (d < 0) {
            return -1;
        }
    }
    int bus = digits[0] << 4 | digits[1];
    int device = digits[2] << 4 | digits[3];
    int function = digits[4];
    if (device > 0x1F || function > 7) {
        return -1;
    }
    return static_cast<int>(pci_slot({bus, device, function}));
}

}  // namespace

SysfsConfigPorts::SysfsConfigPorts(std::string root)
    : root_(std::move(root)), id_(next_object_id.fetch_add(1, std::memory_order_relaxed)) {
    for (std::atomic<int>& slot : slots_) {
        slot.store(SLOT_ABSENT, std::memory_order_relaxed);
    }
    scan();
}

SysfsConfigPorts::~SysfsConfigPorts() {
    close_all();
}

void SysfsConfigPorts::scan() {
    DIR* dir = opendir(root_.c_str());
    if (dir == nullptr) {
        list_error_ = errno;
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        int slot = parse_function_name(entry->d_name);
        if (slot >= 0 && slots_[slot].load(std::memory_order_relaxed) == SLOT_ABSENT) {
            slots_[slot].store(SLOT_CLOSED, std::memory_order_relaxed);
            ++present_;
        }
    }
    closedir(dir);
}

std::string SysfsConfigPorts::config_path(std::uint32_t slot) const {
    return root_ + "/" + pci_function_name(pci_location_of_slot(slot)) + "/config";
}

std::string SysfsConfigPorts::first_config_path() const {
    for (std::uint32_t slot = 0; slot < SLOT_COUNT; ++slot) {
        if (slots_[slot].load(std::memory_order_relaxed) != SLOT_ABSENT) {
            return config_path(slot);
        }
    }
    return {};
}

std::string SysfsConfigPorts::access_problem() const {
    std::string problem;
    int error = list_error_;
    if (error != 0) {
        problem = root_;
        problem += " could not be read: ";
        problem += std::strerror(error);
    } else {
        int refused = 0;
        for (const std::atomic<int>& slot : slots_) {
            refused += slot.load(std::memory_order_relaxed) == SLOT_REFUSED;
        }
        if (refused == 0) {
            return {};
        }
        error = first_open_error_.load(std::memory_order_relaxed);
        problem = "the configuration files of ";
        problem += std::to_string(refused);
        problem += " of the ";
        problem += std::to_string(present_);
        problem += " functions in ";
        problem += root_;
        problem += " could not be opened: ";
        problem += std::strerror(error);
    }
    if ((error == EACCES || error == EPERM) && geteuid() != 0) {
        problem += " (not running as root)";
    }
    return problem;
}

std::uint32_t& SysfsConfigPorts::address() {
    for (Latch& latch : latches) {
        if (latch.owner == id_) {
            return latch.address;
        }
    }
    latches.push_back({id_, 0});
    return latches.back().address;
}

// With the cache's lock held exclusively, or from the destructor.
void SysfsConfigPorts::close_all() {
    for (std::atomic<int>& slot : slots_) {
        const int fd = slot.load(std::memory_order_relaxed);
        if (fd >= 0) {
            close(fd);
            slot.store(SLOT_CLOSED, std::memory_order_relaxed);
        }
    }
}

// Opens a present function's file on its first access and keeps it open. Two
// threads that open the same file at once keep the first descriptor stored;
// the other is closed before anyone else has seen it. Under the exclusive
// lock, another thread may have opened this file while the lock was free:
// that descriptor is used.
int SysfsConfigPorts::descriptor(std::uint32_t slot, bool exclusive) {
    std::atomic<int>& state = slots_[slot];
    const int before = state.load(std::memory_order_acquire);
    if (before >= 0) {
        return before;
    }
    int fd = before;
    const std::string path = config_path(slot);
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && exclusive && (errno == EMFILE || errno == ENFILE)) {
        // Machines with thousands of functions: drop every cached descriptor.
        close_all();
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
        // The function was listed at start and cannot be opened now (removed,
        // or refused): every access to it stays a refusal, tried afresh. A
        // descriptor another thread stored meanwhile stays.
        const int error = errno;
        int expected = before;
        state.compare_exchange_strong(expected, SLOT_REFUSED, std::memory_order_acq_rel);
        int none = 0;
        first_open_error_.compare_exchange_strong(none, error, std::memory_order_relaxed);
        return -error;
    }
    int stored = before;
    while (!state.compare_exchange_weak(stored, fd, std::memory_order_acq_rel)) {
        if (stored >= 0) {
            close(fd);
            return stored;
        }
    }
    return fd;
}

// One pread or pwrite of exactly size bytes at register + lane, so that the
// kernel makes one configuration access of the same width. The descriptor is
// looked up and used under one hold of the cache's lock.
bool SysfsConfigPorts::transfer(std::uint16_t port, std::uint8_t* bytes, unsigned size,
                                bool write) {
    const std::uint32_t latched = address();
    const ConfigAddressFields fields = decode_config_address(latched);
    if (!fields.enabled) {
        return false;
    }
    // A slot absent at start stays absent: it is read without the lock.
    const std::uint32_t slot = fields.slot;
    if (slots_[slot].load(std::memory_order_relaxed) == SLOT_ABSENT) {
        return false;
    }
    const auto carry_out = [&](int fd) {
        if (fd < 0) {
            record_refusal({-fd, latched, write});
            return false;
        }
        const off_t offset = static_cast<off_t>(fields.reg + (port - CONFIG_DATA));
        const ssize_t done =
            write ? pwrite(fd, bytes, size, offset) : pread(fd, bytes, size, offset);
        if (done != static_cast<ssize_t>(size)) {
            // A short transfer has no errno of its own: the access did not happen.
            record_refusal({done < 0 ? errno : EIO, latched, write});
            return false;
        }
        return true;
    };
    {
        std::shared_lock shared(cache_lock_);
        const int fd = descriptor(slot, false);
        if (fd != -EMFILE && fd != -ENFILE) {
            return carry_out(fd);
        }
    }
    std::unique_lock exclusive(cache_lock_);
    return carry_out(descriptor(slot, true));
}

void SysfsConfigPorts::port_out32(std::uint16_t port, std::uint32_t value) {
    if (port == CONFIG_ADDRESS) {
        address() = value;
        return;
    }
    if (port == CONFIG_DATA) {
        std::uint8_t bytes[4];
        store_le32(bytes, value);
        transfer(port, bytes, 4, true);
    }
}

std::uint32_t SysfsConfigPorts::port_in32(std::uint16_t port) {
    if (port == CONFIG_ADDRESS) {
        return address();
    }
    std::uint8_t bytes[4];
    if (port != CONFIG_DATA || !transfer(port, bytes, 4, false)) {
        return 0xFFFFFFFFu;
    }
    return load_le32(bytes);
}

void SysfsConfigPorts::port_out8(std::uint16_t port, std::uint8_t value) {
    if (port >= CONFIG_DATA && port <= CONFIG_DATA + 3) {
        transfer(port, &value, 1, true);
    }
}

std::uint8_t SysfsConfigPorts::port_in8(std::uint16_t port) {
    std::uint8_t value;
    if (port < CONFIG_DATA || port > CONFIG_DATA + 3 || !transfer(port, &value, 1, false)) {
        return 0xFF;
    }
    return value;
}

}  // namespace korvfw
