// SPDX-License-Identifier: Apache-2.0
#include "platform/port_io.h"

namespace korvfw {
namespace {

// Reads give all ones at either width and writes are dropped; this is the backend at start and
// whenever port_io_install gets nullptr.
class EmptyBus : public PortIo {
  public:
    void port_out32(std::uint16_t, std::uint32_t) override {}
    std::uint32_t port_in32(std::uint16_t) override { return 0xFFFFFFFFu; }
    void port_out8(std::uint16_t, std::uint8_t) override {}
    std::uint8_t port_in8(std::uint16_t) override { return 0xFF; }
};

EmptyBus empty_bus;

}  // namespace

std::mutex pci_lock;

// With constinit the pointer is set before any dynamic initialisation, so port_io() called during
// static construction already finds the empty bus.
constinit PortIo* port_io_detail::installed = &empty_bus;

void port_io_install(PortIo* backend) {
    port_io_detail::installed = backend != nullptr ? backend : &empty_bus;
}

}  // namespace korvfw
