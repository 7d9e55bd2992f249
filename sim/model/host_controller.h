// SPDX-License-Identifier: Apache-2.0
// The USB 3 host controller registers of a simulated controller: what BAR 0
// (64 KiB of memory) shows to the kernel's xhci_hcd driver while it takes the
// controller, runs it and lets it go. Nothing is ever connected to its two
// root ports (one USB 2, one USB 3) and it reaches no guest memory: a command
// ring is accepted and never read.
//
// Layout of the register block:
//   0x000 capability   0x020 operational (ports at 0x420)
//   0x500 extended capabilities (Supported Protocol, USB 2 then USB 3)
//   0x600 runtime, interrupter 0 at 0x620     0x800 doorbells 0 to 32
//
// Handshakes take virtual time: run/stop set clears halted after RUN_US,
// run/stop cleared sets it after HALT_US, a reset (HCRST) reads set and keeps
// controller-not-ready up for RESET_US, then every register is back at its
// reset value. A firmware restart (the activation) puts the controller in
// reset: every register reads all ones for RESTART_IN_RESET_US, then the
// status shows controller-not-ready (and halted) until RESTART_READY_US after
// the restart, or for ever for a controller that never becomes ready.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvfw::sim {

inline constexpr std::uint32_t HC_BAR_SIZE = 0x10000;

// Offsets in the register block.
inline constexpr std::uint32_t HC_CAPLENGTH = 0x00;  // length, version above it
inline constexpr std::uint32_t HC_HCSPARAMS1 = 0x04;
inline constexpr std::uint32_t HC_HCSPARAMS2 = 0x08;
inline constexpr std::uint32_t HC_HCSPARAMS3 = 0x0C;
inline constexpr std::uint32_t HC_HCCPARAMS1 = 0x10;
inline constexpr std::uint32_t HC_DBOFF = 0x14;
inline constexpr std::uint32_t HC_RTSOFF = 0x18;
inline constexpr std::uint32_t HC_HCCPARAMS2 = 0x1C;
inline constexpr std::uint32_t HC_OPERATIONAL = 0x20;
inline constexpr std::uint32_t HC_USBCMD = HC_OPERATIONAL + 0x00;
inline constexpr std::uint32_t HC_USBSTS = HC_OPERATIONAL + 0x04;
inline constexpr std::uint32_t HC_PAGESIZE = HC_OPERATIONAL + 0x08;
inline constexpr std::uint32_t HC_DNCTRL = HC_OPERATIONAL + 0x14;
inline constexpr std::uint32_t HC_CRCR = HC_OPERATIONAL + 0x18;    // 64 bits
inline constexpr std::uint32_t HC_DCBAAP = HC_OPERATIONAL + 0x30;  // 64 bits
inline constexpr std::uint32_t HC_CONFIG = HC_OPERATIONAL + 0x38;
inline constexpr std::uint32_t HC_PORTS = HC_OPERATIONAL + 0x400;  // 0x10 per port
inline constexpr std::uint32_t HC_PORT_COUNT = 2;                  // port 1 USB 2, port 2 USB 3
inline constexpr std::uint32_t HC_EXTENDED = 0x500;
inline constexpr std::uint32_t HC_RUNTIME = 0x600;
inline constexpr std::uint32_t HC_MFINDEX = HC_RUNTIME;
inline constexpr std::uint32_t HC_INTERRUPTER0 =
    HC_RUNTIME + 0x20;  // IMAN, IMOD, ERSTSZ, -, ERSTBA, ERDP
inline constexpr std::uint32_t HC_DOORBELLS = 0x800;
inline constexpr std::uint32_t HC_MAX_SLOTS = 32;

// Command and status bits.
inline constexpr std::uint32_t HC_CMD_RUN = 1u << 0;
inline constexpr std::uint32_t HC_CMD_RESET = 1u << 1;
inline constexpr std::uint32_t HC_STS_HALTED = 1u << 0;
inline constexpr std::uint32_t HC_STS_NOT_READY = 1u << 11;

// Port status with nothing connected: powered, link in receiver detect.
inline constexpr std::uint32_t HC_PORTSC_IDLE = (1u << 9) | (5u << 5);

// Virtual times of the handshakes, in microseconds. The kernel's driver waits
// up to 16 ms for halted to follow run/stop and 10 s for a reset and for
// controller-not-ready to clear.
inline constexpr std::uint64_t HC_RUN_US = 100;
inline constexpr std::uint64_t HC_HALT_US = 1000;
inline constexpr std::uint64_t HC_RESET_US = 2000;
inline constexpr std::uint64_t HC_RESTART_IN_RESET_US = 50'000;
inline constexpr std::uint64_t HC_RESTART_READY_US = 250'000;

class HostController {
  public:
    HostController();

    // A register access of 1, 2, 4 or 8 bytes at offset (wrapping at the
    // block's size) at virtual time now_us. Narrow and wide accesses are made
    // of the dwords they touch; a narrow write changes only its own bytes.
    std::uint64_t read(std::uint32_t offset, unsigned size, std::uint64_t now_us);
    void write(std::uint32_t offset, std::uint64_t value, unsigned size, std::uint64_t now_us);

    // Run/stop as last written (whether or not halted has followed yet).
    bool running() const;

    // The firmware restarts (an activation) at now_us; ready_never keeps the
    // controller not ready after its time in reset.
    void restart(std::uint64_t now_us, bool ready_never = false);

    // Whether the controller answers (is past the in-reset part of a restart)
    // and whether it is ready, at now_us.
    bool answers(std::uint64_t now_us) const;
    bool ready(std::uint64_t now_us);

    std::uint64_t doorbells_rung() const { return doorbells_rung_; }

  private:
    struct Register;
    static const Register* find(std::uint32_t offset, std::size_t& index);
    void catch_up(std::uint64_t now_us);
    void reset_values();
    bool halted(std::uint64_t now_us) const;
    std::uint32_t read32(std::uint32_t offset, std::uint64_t now_us);
    void write32(std::uint32_t offset, std::uint32_t value, std::uint32_t byte_mask,
                 std::uint64_t now_us);

    // The value of every register row (host_controller.cpp), in table order.
    std::uint32_t values_[64]{};
    // Halted follows run/stop at halt_settles_at_us_; before, it is halted_before_.
    std::uint64_t halt_settles_at_us_ = 0;
    bool halted_before_ = true;
    std::uint64_t reset_until_us_ = 0;  // HCRST and not-ready read set before this
    bool resetting_ = false;
    std::uint64_t in_reset_until_us_ = 0;  // reads all ones before this
    std::uint64_t not_ready_until_us_ = 0;
    bool ready_never_ = false;
    std::uint64_t doorbells_rung_ = 0;
};

}  // namespace korvfw::sim
