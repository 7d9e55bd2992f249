// SPDX-License-Identifier: Apache-2.0
// I/O port access: the one seam between the tool and the hardware.
#pragma once

#include <cstdint>
#include <mutex>

namespace korvfw {

// The tool's own lock on configuration mechanism #1: over each address write
// and the data access that follows it, on a backend that shares one
// CONFIG_ADDRESS between threads (PortIo::locks_pairs). The kernel's own
// accesses to the same ports do not take it.
extern std::mutex pci_lock;

// A configuration access that the backend could not carry out: the kernel
// refused it (EPERM under lockdown, EIO, ENODEV after a hot-unplug) or it came
// back short. A refused read still returns all ones, a refused write changes
// nothing; the record is how the layers above learn of it.
struct PortRefusal {
    // errno as the kernel gave it; 0 from a backend that has none to give
    // (the simulated machine), which then names no cause.
    int error = 0;
    std::uint32_t address = 0;  // CONFIG_ADDRESS latched for the access
    bool write = false;
};

// Four port operations; each is exactly one port access of the stated width.
// Backends: the simulated machine, the kernel's configuration files and raw
// x86 ports. Nothing above the configuration accessors knows which one runs.
class PortIo {
  public:
    virtual ~PortIo() = default;
    virtual void port_out32(std::uint16_t port, std::uint32_t value) = 0;
    virtual std::uint32_t port_in32(std::uint16_t port) = 0;
    virtual void port_out8(std::uint16_t port, std::uint8_t value) = 0;
    virtual std::uint8_t port_in8(std::uint16_t port) = 0;

    // Whether accesses to different functions may come from different threads
    // at once: each thread with its own latched CONFIG_ADDRESS, or, on a
    // backend that locks_pairs, every address-and-data pair under pci_lock.
    // Only then do controllers' blocks run side by side.
    virtual bool parallel_functions() const { return false; }

    // Whether the configuration accessors must hold pci_lock over each
    // address write and its data access: the backend has one CONFIG_ADDRESS
    // for all threads. A member, not a virtual call: every access asks.
    bool locks_pairs() const { return locks_pairs_; }

    // The first access refused on the calling thread since that thread's last
    // clear_refusal, whichever backend refused it. The mailbox clears it when
    // a command starts and fails the command when it is set; a flag test, so
    // the port operations themselves stay as cheap as before.
    bool refused() const { return refused_; }
    const PortRefusal& refusal() const { return refusal_; }
    void clear_refusal() { refused_ = false; }

  protected:
    void set_locks_pairs(bool locks) { locks_pairs_ = locks; }

    // Keeps only the first refusal until the next clear_refusal.
    static void record_refusal(const PortRefusal& refusal) {
        if (!refused_) {
            refused_ = true;
            refusal_ = refusal;
        }
    }

  private:
    bool locks_pairs_ = false;
    // One record per thread: a block learns only of its own controller's refusals.
    static inline thread_local bool refused_ = false;
    static inline thread_local PortRefusal refusal_;
};

// Installs the backend for the run; nullptr installs an empty bus on which
// every read returns all ones and writes go nowhere (the start-up state).
void port_io_install(PortIo* backend);

namespace port_io_detail {
extern PortIo* installed;  // set only by port_io_install
}

// Inline: every configuration access of every mailbox poll starts here.
inline PortIo& port_io() {
    return *port_io_detail::installed;
}

}  // namespace korvfw
