// SPDX-License-Identifier: Apache-2.0
// Port I/O in korvfw.efi: the in and out instructions themselves. The
// application runs at ring 0 with nothing between it and the chipset.
#pragma once

#include "platform/port_io.h"

namespace korvfw {

class PortInstructions : public PortIo {
  public:
    void port_out32(std::uint16_t port, std::uint32_t value) override;
    std::uint32_t port_in32(std::uint16_t port) override;
    void port_out8(std::uint16_t port, std::uint8_t value) override;
    std::uint8_t port_in8(std::uint16_t port) override;
};

}  // namespace korvfw
