// SPDX-License-Identifier: Apache-2.0
// The mailbox fixture with a flash chip behind the scripted firmware: ID reads
// answer the chip's ID to its own ID command, flash commands land in a flash
// array that flash reads return, and console output is collected.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/verbose.h"
#include "flash/catalogue.h"
#include "mailbox/mailbox_fixture.h"
#include "mailbox/transfer.h"

namespace korvfw::testing {

class FlashTest : public MailboxTest {
  protected:
    void SetUp() override {
        MailboxTest::SetUp();
        bus.record_ports = false;  // sections are thousands of commands
        verbose_reset();
        console_set_sink(&out);
        firmware.respond = [this](const MailboxCommand& c, std::uint8_t answer[8]) {
            respond(c, answer);
        };
    }
    void TearDown() override {
        console_set_sink(nullptr);
        verbose_reset();
        MailboxTest::TearDown();
    }

    // The chip answers `chip_id` to this ID command and FF FF FF to any other.
    void fit_chip(std::uint8_t opcode, std::uint8_t parameter, std::array<std::uint8_t, 3> id) {
        chip_opcode = opcode;
        chip_parameter = parameter;
        chip_id = id;
    }

    // The firmware takes exactly n commands; every later wait times out.
    void stall_after(std::size_t n) {
        auto inner = bus.on_read;
        bus.on_read = [this, inner, n](const ConfigAccess& a, std::uint32_t* value) {
            if (firmware.commands.size() >= n) {
                firmware.stalled = true;
            }
            return inner(a, value);
        };
        clock.step = 100;
    }

    // One transfer error (status 0xFF) at the poll that takes the n-th command;
    // the firmware answers normally before and after it.
    void fail_once_after(std::size_t n) {
        auto inner = bus.on_read;
        auto failed = std::make_shared<bool>(false);
        bus.on_read = [this, inner, n, failed](const ConfigAccess& a, std::uint32_t* value) {
            const bool answered = inner(a, value);
            if (answered && !*failed && a.reg == MBOX_STATUS && firmware.commands.size() == n) {
                *failed = true;
                *value = 0xFF;
            }
            return answered;
        };
    }

    // Empties the command log; commands taken so far have reached the flash.
    void clear_log() {
        apply_taken_commands();
        firmware.commands.clear();
        applied_ = 0;
    }

    // Lets the firmware take the last posted command, so that it is logged.
    void settle() { ASSERT_EQ(wait_not_busy(), STATUS_OK); }

    std::vector<MailboxCommand> commands_with(std::uint8_t opcode, std::uint8_t space) const {
        std::vector<MailboxCommand> found;
        for (const MailboxCommand& c : firmware.commands) {
            if (c.opcode == opcode && c.space == space) {
                found.push_back(c);
            }
        }
        return found;
    }

    StringSink out;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(0x20000, 0xFF);

  private:
    void respond(const MailboxCommand& c, std::uint8_t answer[8]) {
        apply_taken_commands();
        std::memset(answer, 0, 8);
        if (c.space == MEM_SPACE_SPI) {
            const bool own = c.data_low == chip_opcode && c.parameter == chip_parameter;
            for (int i = 0; i < 3; ++i) {
                answer[i] = own ? chip_id[i] : 0xFF;
            }
        } else if (c.space == MEM_SPACE_FLASH) {
            for (std::uint32_t i = 0; i < c.length && i < 8; ++i) {
                answer[i] = flash[(c.parameter + i) % flash.size()];
            }
        }
    }

    // Carries out the erase and program commands taken since the last read.
    void apply_taken_commands() {
        for (; applied_ < firmware.commands.size(); ++applied_) {
            const MailboxCommand& c = firmware.commands[applied_];
            if (c.space != MEM_SPACE_FLASH) {
                continue;
            }
            if (c.opcode == OP_FLASH_ERASE) {
                const std::uint32_t sector = (c.data_low >> 24) * FLASH_UNIT_BYTES;
                for (std::uint32_t i = 0; i < c.length * sector; ++i) {
                    flash[(c.parameter + i) % flash.size()] = 0xFF;
                }
            } else if (c.opcode == OP_FLASH_PROGRAM_DATA || c.opcode == OP_FLASH_PROGRAM_LAST) {
                for (std::uint32_t i = 0; i < c.length && i < 8; ++i) {
                    const std::uint32_t word = i < 4 ? c.data_low : c.data_high;
                    flash[(c.parameter + i) % flash.size()] =
                        static_cast<std::uint8_t>(word >> (i % 4 * 8));
                }
            }
        }
    }

    std::uint8_t chip_opcode = 0;
    std::uint8_t chip_parameter = 0;
    std::array<std::uint8_t, 3> chip_id = {0xFF, 0xFF, 0xFF};
    std::size_t applied_ = 0;
};

}  // namespace korvfw::testing
