// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/raw_ports.h"

#include <sys/io.h>

#include <cerrno>

namespace korvfw {
namespace {
constexpr unsigned long FIRST_PORT = 0xCF8;
constexpr unsigned long PORT_COUNT = 8;
}  // namespace

RawPorts::~RawPorts() {
    if (enabled_) {
        ioperm(FIRST_PORT, PORT_COUNT, 0);
    }
}

int RawPorts::enable() {
    if (!enabled_) {
        if (ioperm(FIRST_PORT, PORT_COUNT, 1) != 0) {
            return errno;
        }
        enabled_ = true;
    }
    return 0;
}

// Before enable() succeeds a port instruction would fault the process; the
// ports then behave as an empty bus instead.
void RawPorts::port_out32(std::uint16_t port, std::uint32_t value) {
    if (enabled_) {
        outl(value, port);
    }
}

std::uint32_t RawPorts::port_in32(std::uint16_t port) {
    return enabled_ ? inl(port) : 0xFFFFFFFFu;
}

void RawPorts::port_out8(std::uint16_t port, std::uint8_t value) {
    if (enabled_) {
        outb(value, port);
    }
}

std::uint8_t RawPorts::port_in8(std::uint16_t port) {
    return enabled_ ? inb(port) : 0xFF;
}

}  // namespace korvfw
