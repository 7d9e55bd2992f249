// I/O port access: the one seam between the tool and the hardware.
#pragma once

#include <cstdint>

namespace korvfw {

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
};

// Installs the backend for the run; nullptr installs an empty bus on which
// every read returns all ones and writes go nowhere (the start-up state).
void port_io_install(PortIo* backend);
PortIo& port_io();

}  // namespace korvfw
