// SPDX-License-Identifier: Apache-2.0
// A small host side for driving a simulated machine with raw port operations:
// mechanism #1 accesses and a minimal mailbox driver, independent of the tool's.
#pragma once

#include <array>
#include <cstdint>

#include "sim/model/machine.h"

namespace korvfw::sim::test {

// Reads and writes one simulated PCI function's configuration space through the 0xCF8 address port
// and 0xCFC data port, and runs a two-phase mailbox protocol on top of that. Every access first
// writes the address dword and then uses the data port, so nothing else may write 0xCF8 on the
// machine between those two calls. send posts a header-and-parameter phase, then a data phase,
// waiting for the busy bit to clear before each one. read follows send by collecting two answers,
// each taken once the data-ready bit is set. All timeouts are measured on the calling thread's
// virtual clock.
class Host {
  public:
    Host(Machine& machine, PciLocation at) : machine_(machine), at_(at) {}

    // Bit 31 enables the access, bus goes in bits 16-23, device from bit 11 and function from bit
    // 8, and the register is aligned down to a dword; bus 2, device 0, function 0, register 0xE1
    // gives 0x800200E0.
    std::uint32_t address(std::uint8_t reg) const {
        return 0x80000000u | static_cast<std::uint32_t>(at_.bus) << 16 |
               static_cast<std::uint32_t>(at_.device) << 11 |
               static_cast<std::uint32_t>(at_.function) << 8 | (reg & 0xFCu);
    }
    std::uint8_t read8(std::uint8_t reg) {
        machine_.port_out32(0xCF8, address(reg));
        // The byte within the dword is picked by the data port offset, so register 0xE2 is read
        // from port 0xCFE.
        return machine_.port_in8(static_cast<std::uint16_t>(0xCFC + (reg & 3)));
    }
    std::uint32_t read32(std::uint8_t reg) {
        machine_.port_out32(0xCF8, address(reg));
        return machine_.port_in32(0xCFC);
    }
    void write8(std::uint8_t reg, std::uint8_t value) {
        machine_.port_out32(0xCF8, address(reg));
        machine_.port_out8(static_cast<std::uint16_t>(0xCFC + (reg & 3)), value);
    }
    void write32(std::uint8_t reg, std::uint32_t value) {
        machine_.port_out32(0xCF8, address(reg));
        machine_.port_out32(0xCFC, value);
    }

    std::uint8_t status() { return read8(0xE0); }

    // Polls the status until (status & mask) == want; false after 3 s of
    // virtual time or on a status of 0xFF.
    bool wait(std::uint8_t mask, std::uint8_t want) {
        std::uint64_t start = machine_.thread_clock().now_us();
        for (;;) {
            std::uint8_t s = status();
            if (s == 0xFF) {
                return false;
            }
            if ((s & mask) == want) {
                return true;
            }
            if (machine_.thread_clock().now_us() - start >= 3000000) {
                return false;
            }
        }
    }
    bool wait_not_busy() { return wait(0x02, 0x00); }
    bool wait_data_ready() { return wait(0x01, 0x01); }

    void post(std::uint32_t low, std::uint32_t high) {
        // The low dword goes first and the status write comes last; setting 0x02 is the same bit
        // that wait_not_busy waits to see cleared.
        write32(0xF8, low);
        write32(0xFC, high);
        write8(0xE0, 0x02);
    }

    bool send(std::uint8_t opcode, std::uint8_t space, std::uint16_t length,
              std::uint32_t parameter, std::uint32_t data_low = 0, std::uint32_t data_high = 0) {
        // Opcode 0x30, space 0x10 and length 2 pack to 0x00021030.
        std::uint32_t header = opcode | static_cast<std::uint32_t>(space) << 8 |
                               static_cast<std::uint32_t>(length) << 16;
        if (!wait_not_busy()) {
            return false;
        }
        post(header, parameter);
        // The header phase must be taken before the data phase is posted; send does not wait after
        // the data phase, so a caller that needs it taken calls wait_not_busy.
        if (!wait_not_busy()) {
            return false;
        }
        post(data_low, data_high);
        return true;
    }

    struct Answers {
        std::array<std::uint8_t, 8> first{};
        std::array<std::uint8_t, 8> second{};
    };

    // An OP_READ with both answers collected as 8 bytes each.
    bool read(std::uint8_t space, std::uint16_t length, std::uint32_t parameter, Answers& out,
              std::uint32_t data_low = 0) {
        if (!send(0x40, space, length, parameter, data_low, 0)) {
            return false;
        }
        for (auto* answer : {&out.first, &out.second}) {
            if (!wait_data_ready()) {
                return false;
            }
            std::uint32_t words[2] = {read32(0xF0), read32(0xF4)};
            // Byte i is taken little-endian from word i/4, so i=5 comes from bits 8-15 of the 0xF4
            // dword.
            for (int i = 0; i < 8; ++i) {
                (*answer)[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
            }
            // Writing 0x01 acknowledges this answer before the next wait for data-ready.
            write8(0xE0, 0x01);
        }
        return true;
    }

    std::array<std::uint8_t, 8> read_data(std::uint8_t space, std::uint16_t length,
                                          std::uint32_t parameter, std::uint32_t data_low = 0) {
        Answers answers;
        if (!read(space, length, parameter, answers, data_low)) {
            // Any bytes already collected are thrown away, so a failure always returns eight 0xEE
            // bytes.
            answers.second.fill(0xEE);  // a marker no test expects
        }
        return answers.second;
    }

  private:
    Machine& machine_;
    PciLocation at_;
};

}  // namespace korvfw::sim::test
