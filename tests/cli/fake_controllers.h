// SPDX-License-Identifier: Apache-2.0
// A small bus of fake controllers for the /D and /T unit tests: each answers
// its identification dword and serves OP_READ through the mailbox, from a
// few bytes of code memory (the running version) and registers (the probe).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "base/types.h"
#include "mailbox/mailbox.h"
#include "mailbox/transfer.h"
#include "pci/config_access.h"
#include "platform/clock.h"
#include "platform/port_io.h"

namespace korvfw::testing {

struct FakeController {
    PciLocation location;
    std::uint32_t id = 0x7C305E2B;
    FirmwareVersion version{};
    // Once a read of code memory is posted, the status byte reads 0xFF: the
    // version read fails at once with a transfer error.
    bool fail_version_read = false;

    // Mailbox state.
    int phase = 0;
    std::uint32_t header = 0;
    std::uint32_t parameter = 0;
    std::deque<std::vector<std::uint8_t>> answers;
    bool vanished = false;

    std::uint8_t status() const {
        if (vanished) {
            return 0xFF;
        }
        return answers.empty() ? 0x00 : MBOX_DATA_READY;
    }

    std::uint8_t memory(std::uint8_t space, std::uint32_t address) const {
        if (space == MEM_SPACE_CODE && address >= RUNNING_VERSION_ADDRESS &&
            address < RUNNING_VERSION_ADDRESS + 6) {
            return version.bytes[address - RUNNING_VERSION_ADDRESS];
        }
        return 0x5A;
    }

    void post() {
        if (phase == 0) {
            phase = 1;
            return;
        }
        phase = 0;
        const auto opcode = static_cast<std::uint8_t>(header);
        const auto space = static_cast<std::uint8_t>(header >> 8);
        const auto length = static_cast<std::uint16_t>(header >> 16);
        if (opcode != OP_READ) {
            return;
        }
        if (space == MEM_SPACE_CODE && fail_version_read) {
            vanished = true;
            return;
        }
        std::vector<std::uint8_t> data(8, 0);
        for (std::uint32_t i = 0; i < length && i < 8; ++i) {
            data[i] = memory(space, parameter + i);
        }
        answers.push_back(std::vector<std::uint8_t>(8, 0xEE));  // the first answer, discarded
        answers.push_back(data);
    }

    std::uint8_t answer_byte(std::uint32_t reg) const {
        if (answers.empty() || reg < MBOX_READ0 || reg >= MBOX_READ0 + 8) {
            return 0;
        }
        return answers.front()[reg - MBOX_READ0];
    }
};

class FakeControllerBus : public PortIo {
  public:
    std::vector<FakeController> controllers;

    void port_out32(std::uint16_t port, std::uint32_t value) override {
        if (port == CONFIG_ADDRESS) {
            address_ = value;
        } else if (port == CONFIG_DATA) {
            if (FakeController* c = selected()) {
                if (reg() == MBOX_WRITE0) {
                    c->header = c->phase == 0 ? value : c->header;
                } else if (reg() == MBOX_WRITE1) {
                    c->parameter = c->phase == 0 ? value : c->parameter;
                }
            }
        }
    }
    std::uint32_t port_in32(std::uint16_t port) override {
        FakeController* c = selected();
        if (port != CONFIG_DATA || c == nullptr) {
            return 0xFFFFFFFFu;
        }
        if (reg() == 0) {
            return c->id;
        }
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(c->answer_byte(reg() + i)) << (8 * i);
        }
        return value;
    }
    void port_out8(std::uint16_t port, std::uint8_t value) override {
        FakeController* c = selected();
        if (c == nullptr || reg() + (port - CONFIG_DATA) != MBOX_STATUS) {
            return;
        }
        if (value == MBOX_POST) {
            c->post();
        } else if (value == MBOX_ACKNOWLEDGE && !c->answers.empty()) {
            c->answers.pop_front();
        }
    }
    std::uint8_t port_in8(std::uint16_t port) override {
        FakeController* c = selected();
        if (c == nullptr) {
            return 0xFF;
        }
        const std::uint32_t r = reg() + (port - CONFIG_DATA);
        return r == MBOX_STATUS ? c->status() : c->answer_byte(r);
    }

  private:
    std::uint32_t reg() const { return decode_config_address(address_).reg; }

    FakeController* selected() {
        const ConfigAddressFields fields = decode_config_address(address_);
        if (!fields.enabled) {
            return nullptr;
        }
        const PciLocation at = fields.location;
        for (FakeController& c : controllers) {
            if (c.location == at) {
                return &c;
            }
        }
        return nullptr;
    }

    std::uint32_t address_ = 0;
};

// Virtual time: every look at the clock moves it on by one millisecond, so a
// wait that never ends still times out at once in real time.
class SteppingClock : public Clock {
  public:
    std::uint32_t now_ms() override { return ++now_; }
    void sleep_ms(std::uint32_t ms) override { now_ += ms; }

  private:
    std::uint32_t now_ = 0;
};

}  // namespace korvfw::testing
