// SPDX-License-Identifier: Apache-2.0
#include "platform/uefi/port_instructions.h"

namespace korvfw {

// Writes the 32-bit value from EAX to the port; the "Nd" constraint takes a port below 256 as an
// immediate and any other through DX.
void PortInstructions::port_out32(std::uint16_t port, std::uint32_t value) {
    asm volatile("outl %0, %1" : : "a"(value), "Nd"(port));
}

std::uint32_t PortInstructions::port_in32(std::uint16_t port) {
    std::uint32_t value;
    // The volatile asm keeps every port access, even one whose result is unused, and keeps it in
    // program order.
    asm volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void PortInstructions::port_out8(std::uint16_t port, std::uint8_t value) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

// Reads one byte from the port into AL.
std::uint8_t PortInstructions::port_in8(std::uint16_t port) {
    std::uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

}  // namespace korvfw
