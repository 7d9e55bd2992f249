// SPDX-License-Identifier: Apache-2.0
#include "sim/model/host_controller.h"

#include <iterator>

namespace korvfw::sim {

namespace {

// How a register row reads beyond its stored value.
enum class Kind {
    PLAIN,
    COMMAND,     // HCRST reads set while a reset runs
    STATUS,      // halted and controller-not-ready are the controller's state
    WRITE_ONLY,  // the command ring pointer: taken, read as 0
    MFINDEX,     // microframes while running
};

constexpr std::uint32_t ALL = 0xFFFFFFFFu;
constexpr std::uint32_t NAME_USB = 0x20425355u;  // "USB "

// Supported Protocol capability: ID 2, next pointer in dwords, revision.
constexpr std::uint32_t protocol_cap(std::uint32_t major, std::uint32_t next_dwords) {
    return major << 24 | next_dwords << 8 | 2u;
}
// Compatible port offset (1-based) and count.
constexpr std::uint32_t protocol_ports(std::uint32_t first, std::uint32_t count) {
    return count << 8 | first;
}
constexpr std::uint32_t port(std::uint32_t n, std::uint32_t reg) {
    return HC_PORTS + 0x10 * n + reg;
}

}  // namespace

struct HostController::Register {
    std::uint32_t offset;
    std::uint32_t reset;         // the value after a reset and a restart
    std::uint32_t writable;      // bits a write stores
    std::uint32_t clear_on_one;  // bits a write of 1 clears
    Kind kind;
};

// Every register with a value, with its reset value; any other offset reads
// 0 and takes no write.
const HostController::Register* HostController::find(std::uint32_t offset, std::size_t& index) {
    static const Register registers[] = {
        // Capability: length 0x20, version 1.1; 32 slots, 1 interrupter, 2
        // ports; 64-bit addressing, extended capabilities at HC_EXTENDED.
        {HC_CAPLENGTH, 0x0110u << 16 | HC_OPERATIONAL, 0, 0, Kind::PLAIN},
        {HC_HCSPARAMS1, HC_PORT_COUNT << 24 | 1u << 8 | HC_MAX_SLOTS, 0, 0, Kind::PLAIN},
        {HC_HCSPARAMS2, 0, 0, 0, Kind::PLAIN},
        {HC_HCSPARAMS3, 0, 0, 0, Kind::PLAIN},
        {HC_HCCPARAMS1, (HC_EXTENDED / 4) << 16 | 1u, 0, 0, Kind::PLAIN},
        {HC_DBOFF, HC_DOORBELLS, 0, 0, Kind::PLAIN},
        {HC_RTSOFF, HC_RUNTIME, 0, 0, Kind::PLAIN},
        {HC_HCCPARAMS2, 0, 0, 0, Kind::PLAIN},
        // Operational: run/stop, interrupts, host system error, wrap and U3
        // entry enables; the status's error, event, port change and restore
        // error bits clear on a 1.
        {HC_USBCMD, 0, 0x00000C0Du, 0, Kind::COMMAND},
        {HC_USBSTS, 0, 0, 0x0000041Cu, Kind::STATUS},
        {HC_PAGESIZE, 1, 0, 0, Kind::PLAIN},  // 4 KiB pages
        {HC_DNCTRL, 0, 0xFFFFu, 0, Kind::PLAIN},
        {HC_CRCR, 0, 0xFFFFFFC7u, 0, Kind::WRITE_ONLY},
        {HC_CRCR + 4, 0, ALL, 0, Kind::WRITE_ONLY},
        {HC_DCBAAP, 0, 0xFFFFFFC0u, 0, Kind::PLAIN},
        {HC_DCBAAP + 4, 0, ALL, 0, Kind::PLAIN},
        {HC_CONFIG, 0, 0x3FFu, 0, Kind::PLAIN},
        // Ports: status and control (only the wake enables are stored), power
        // management, link information, hardware LPM control.
        {port(0, 0x0), HC_PORTSC_IDLE, 0x0E000000u, 0, Kind::PLAIN},
        {port(0, 0x4), 0, ALL, 0, Kind::PLAIN},
        {port(0, 0x8), 0, 0, 0, Kind::PLAIN},
        {port(0, 0xC), 0, ALL, 0, Kind::PLAIN},
        {port(1, 0x0), HC_PORTSC_IDLE, 0x0E000000u, 0, Kind::PLAIN},
        {port(1, 0x4), 0, ALL, 0, Kind::PLAIN},
        {port(1, 0x8), 0, 0, 0, Kind::PLAIN},
        {port(1, 0xC), 0, ALL, 0, Kind::PLAIN},
        // Supported Protocol: port 1 is USB 2, port 2 USB 3.
        {HC_EXTENDED + 0x00, protocol_cap(2, 4), 0, 0, Kind::PLAIN},
        {HC_EXTENDED + 0x04, NAME_USB, 0, 0, Kind::PLAIN},
        {HC_EXTENDED + 0x08, protocol_ports(1, 1), 0, 0, Kind::PLAIN},
        {HC_EXTENDED + 0x0C, 0, 0, 0, Kind::PLAIN},
        {HC_EXTENDED + 0x10, protocol_cap(3, 0), 0, 0, Kind::PLAIN},
        {HC_EXTENDED + 0x14, NAME_USB, 0, 0, Kind::PLAIN},
        {HC_EXTENDED + 0x18, protocol_ports(2, 1), 0, 0, Kind::PLAIN},
        {HC_EXTENDED + 0x1C, 0, 0, 0, Kind::PLAIN},
        // Runtime: the microframe index, then interrupter 0: management
        // (pending clears on a 1), moderation, event ring segment table size
        // and base, event ring dequeue pointer (its busy bit clears on a 1).
        {HC_MFINDEX, 0, 0, 0, Kind::MFINDEX},
        {HC_INTERRUPTER0 + 0x00, 0, 0x2u, 0x1u, Kind::PLAIN},
        {HC_INTERRUPTER0 + 0x04, 0x00000FA0u, ALL, 0, Kind::PLAIN},
        {HC_INTERRUPTER0 + 0x08, 0, 0xFFFFu, 0, Kind::PLAIN},
        {HC_INTERRUPTER0 + 0x10, 0, 0xFFFFFFC0u, 0, Kind::PLAIN},
        {HC_INTERRUPTER0 + 0x14, 0, ALL, 0, Kind::PLAIN},
        {HC_INTERRUPTER0 + 0x18, 0, 0xFFFFFFF7u, 0x8u, Kind::PLAIN},
        {HC_INTERRUPTER0 + 0x1C, 0, ALL, 0, Kind::PLAIN},
    };
    static_assert(std::size(registers) <= sizeof values_ / sizeof values_[0]);
    for (std::size_t i = 0; i < std::size(registers); ++i) {
        if (registers[i].offset == offset) {
            index = i;
            return &registers[i];
        }
    }
    return nullptr;
}

HostController::HostController() {
    reset_values();
}

void HostController::reset_values() {
    std::size_t index = 0;
    for (std::uint32_t offset = 0; offset < HC_DOORBELLS; offset += 4) {
        if (const Register* r = find(offset, index)) {
            values_[index] = r->reset;
        }
    }
    halted_before_ = true;
    halt_settles_at_us_ = 0;
}

void HostController::catch_up(std::uint64_t now_us) {
    if (resetting_ && now_us >= reset_until_us_) {
        resetting_ = false;
    }
}

bool HostController::running() const {
    std::size_t index = 0;
    find(HC_USBCMD, index);
    return (values_[index] & HC_CMD_RUN) != 0;
}

bool HostController::halted(std::uint64_t now_us) const {
    return now_us >= halt_settles_at_us_ ? !running() : halted_before_;
}

bool HostController::answers(std::uint64_t now_us) const {
    return now_us >= in_reset_until_us_;
}

bool HostController::ready(std::uint64_t now_us) {
    catch_up(now_us);
    return answers(now_us) && !resetting_ && !ready_never_ && now_us >= not_ready_until_us_;
}

void HostController::restart(std::uint64_t now_us, bool ready_never) {
    reset_values();
    resetting_ = false;
    in_reset_until_us_ = now_us + HC_RESTART_IN_RESET_US;
    not_ready_until_us_ = now_us + HC_RESTART_READY_US;
    ready_never_ = ready_never;
}

std::uint32_t HostController::read32(std::uint32_t offset, std::uint64_t now_us) {
    if (!answers(now_us)) {
        return ALL;
    }
    std::size_t index = 0;
    const Register* r = find(offset, index);
    if (r == nullptr) {
        return 0;  // doorbells and reserved space
    }
    const std::uint32_t value = values_[index];
    switch (r->kind) {
        case Kind::COMMAND:
            return value | (resetting_ ? HC_CMD_RESET : 0);
        case Kind::STATUS:
            return value | (halted(now_us) ? HC_STS_HALTED : 0) |
                   (ready(now_us) ? 0 : HC_STS_NOT_READY);
        case Kind::WRITE_ONLY:
            return 0;
        case Kind::MFINDEX:
            return halted(now_us) ? 0 : static_cast<std::uint32_t>(now_us / 125) & 0x3FFF;
        case Kind::PLAIN:
            break;
    }
    return value;
}

void HostController::write32(std::uint32_t offset, std::uint32_t value, std::uint32_t byte_mask,
                             std::uint64_t now_us) {
    // In reset, nothing is taken; while not ready, only the capability
    // registers (read-only) are there.
    if (!answers(now_us) || !ready(now_us)) {
        return;
    }
    if (offset >= HC_DOORBELLS && offset < HC_DOORBELLS + 4 * (HC_MAX_SLOTS + 1)) {
        ++doorbells_rung_;
        return;
    }
    std::size_t index = 0;
    const Register* r = find(offset, index);
    if (r == nullptr) {
        return;
    }
    const std::uint32_t taken = value & byte_mask;
    std::uint32_t& stored = values_[index];
    const bool was_running = running();
    const bool was_halted = halted(now_us);
    stored = (stored & ~(r->writable & byte_mask)) | (taken & r->writable);
    stored &= ~(taken & r->clear_on_one);
    if (r->kind != Kind::COMMAND) {
        return;
    }
    if ((taken & HC_CMD_RESET) != 0) {
        reset_values();
        resetting_ = true;
        reset_until_us_ = now_us + HC_RESET_US;
        return;
    }
    if (running() != was_running) {
        halted_before_ = was_halted;
        halt_settles_at_us_ = now_us + (running() ? HC_RUN_US : HC_HALT_US);
    }
}

std::uint64_t HostController::read(std::uint32_t offset, unsigned size, std::uint64_t now_us) {
    catch_up(now_us);
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
        const std::uint32_t at = (offset + i) & (HC_BAR_SIZE - 1);
        const std::uint32_t dword = read32(at & ~3u, now_us);
        value |= static_cast<std::uint64_t>((dword >> (8 * (at & 3))) & 0xFF) << (8 * i);
    }
    return value;
}

void HostController::write(std::uint32_t offset, std::uint64_t value, unsigned size,
                           std::uint64_t now_us) {
    catch_up(now_us);
    // The bytes of each dword touched, one write per dword.
    unsigned i = 0;
    while (i < size) {
        const std::uint32_t at = (offset + i) & (HC_BAR_SIZE - 1);
        const std::uint32_t base = at & ~3u;
        std::uint32_t dword = 0;
        std::uint32_t mask = 0;
        for (; i < size && (((offset + i) & (HC_BAR_SIZE - 1)) & ~3u) == base; ++i) {
            const unsigned shift = 8 * ((offset + i) & 3);
            dword |= static_cast<std::uint32_t>((value >> (8 * i)) & 0xFF) << shift;
            mask |= 0xFFu << shift;
        }
        write32(base, dword, mask, now_us);
    }
}

}  // namespace korvfw::sim
