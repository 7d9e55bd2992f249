// SPDX-License-Identifier: Apache-2.0
// Raw x86 port I/O for machines without the kernel's configuration files.
#pragma once

#include "platform/port_io.h"

namespace korvfw {

// Real port instructions on 0xCF8 to 0xCFF after ioperm. Unlike the
// configuration files, these accesses race the kernel's own configuration
// accesses; this backend is chosen only at build time (KORVFW_RAW_PORTS).
// One address port serves the whole machine: the accessors make each
// address-and-data pair under pci_lock (locks_pairs), and so controllers'
// blocks may run at once. The threads that carry them start after enable()
// and share its permission (the kernel copies a task's port bitmap to the
// threads it starts).
class RawPorts : public PortIo {
  public:
    RawPorts() { set_locks_pairs(true); }
    ~RawPorts() override;
    // Asks the kernel for ports 0xCF8 to 0xCFF: 0, or the errno of the refusal
    // (EPERM without the rights or under lockdown, ENOSYS from a kernel built
    // without ioperm).
    int enable();

    void port_out32(std::uint16_t port, std::uint32_t value) override;
    std::uint32_t port_in32(std::uint16_t port) override;
    void port_out8(std::uint16_t port, std::uint8_t value) override;
    std::uint8_t port_in8(std::uint16_t port) override;
    bool parallel_functions() const override { return true; }

  private:
    bool enabled_ = false;
};

}  // namespace korvfw
