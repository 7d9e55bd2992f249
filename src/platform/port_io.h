// SPDX-License-Identifier: Apache-2.0
// I/O port access: the one seam between the tool and the hardware.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/block_scope.h"
#include "base/types.h"

namespace korvfw {

// The tool's own lock on configuration mechanism #1: over each address write
// and the data access that follows it, on a backend that shares one
// CONFIG_ADDRESS between threads (PortIo::locks_pairs). The kernel's own
// accesses to the same ports do not take it.
extern std::mutex pci_lock;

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

    // What kept the backend from configuration space, as the rest of a
    // sentence ("/sys/bus/pci/devices could not be read: No such file or
    // directory"), for the note of a run that found no controller; empty when
    // nothing did or the backend cannot tell.
    virtual std::string access_problem() const { return {}; }

    // Whether the configuration accessors must hold pci_lock over each
    // address write and its data access: the backend has one CONFIG_ADDRESS
    // for all threads. A member, not a virtual call: every access asks.
    bool locks_pairs() const { return locks_pairs_; }

    // The first access refused in the calling thread's block scope
    // (base/block_scope.h) since its last clear_refusal, whichever backend
    // refused it: a block learns only of its own controller's refusals. The
    // mailbox clears it when a command starts and fails the command when it is
    // set; a flag test, and a port operation that is not refused records nothing.
    bool refused() const { return block_scope().refused; }
    const PortRefusal& refusal() const { return block_scope().refusal; }
    void clear_refusal() { block_scope().refused = false; }

  protected:
    void set_locks_pairs(bool locks) { locks_pairs_ = locks; }

    // Keeps only the first refusal until the next clear_refusal.
    static void record_refusal(const PortRefusal& refusal) {
        BlockScope& scope = block_scope();
        if (!scope.refused) {
            scope.refused = true;
            scope.refusal = refusal;
        }
    }

  private:
    bool locks_pairs_ = false;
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
