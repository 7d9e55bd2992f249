// SPDX-License-Identifier: Apache-2.0
// Test doubles for the hardware seams: a PCI bus of configuration spaces that
// records every port operation and configuration access, a scripted mailbox
// firmware on it, and a clock that the test drives.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "base/types.h"
#include "mailbox/mailbox.h"
#include "platform/clock.h"
#include "platform/port_io.h"

namespace korvfw::testing {

struct PortOp {
    enum Kind { OUT32, IN32, OUT8, IN8 } kind;
    std::uint16_t port;
    std::uint32_t value;
    friend bool operator==(const PortOp&, const PortOp&) = default;
};

// One configuration access as the device sees it: the latched address plus a
// data-port access.
struct ConfigAccess {
    bool write;
    int width;  // 1 or 4
    PciLocation location;
    std::uint32_t reg;  // byte offset, lane included
    std::uint32_t value;
};

class FakeBus : public PortIo {
  public:
    // Adds a function whose register 0 holds device_id << 16 | vendor_id.
    void add_function(PciLocation location, std::uint16_t vendor_id, std::uint16_t device_id) {
        auto& space = functions_[key(location)];
        space.fill(0);
        std::uint32_t id = static_cast<std::uint32_t>(device_id) << 16 | vendor_id;
        std::memcpy(space.data(), &id, 4);
    }

    bool record_ports = true;
    std::vector<PortOp> ops;
    std::vector<ConfigAccess> accesses;
    int config_reads = 0;

    // Returns true and sets *value to answer a read in place of the space.
    std::function<bool(const ConfigAccess&, std::uint32_t* value)> on_read;
    std::function<void(const ConfigAccess&)> on_write;

    void port_out32(std::uint16_t port, std::uint32_t value) override {
        if (record_ports) {
            ops.push_back({PortOp::OUT32, port, value});
        }
        if (port == CONFIG_ADDRESS) {
            address_ = value;
        } else {
            data_access(true, 4, port, value);
        }
    }
    std::uint32_t port_in32(std::uint16_t port) override {
        std::uint32_t value = data_access(false, 4, port, 0);
        if (record_ports) {
            ops.push_back({PortOp::IN32, port, value});
        }
        return value;
    }
    void port_out8(std::uint16_t port, std::uint8_t value) override {
        if (record_ports) {
            ops.push_back({PortOp::OUT8, port, value});
        }
        data_access(true, 1, port, value);
    }
    std::uint8_t port_in8(std::uint16_t port) override {
        auto value = static_cast<std::uint8_t>(data_access(false, 1, port, 0));
        if (record_ports) {
            ops.push_back({PortOp::IN8, port, value});
        }
        return value;
    }

    // Whether an access is refused, as the kernel refuses one: a refused read
    // answers all ones, a refused write changes nothing, and the backend
    // records the errno given (PortIo::refusal).
    std::function<int(const ConfigAccess&)> refuse;

    // Reads from this location's space directly, without any recording.
    std::uint8_t* space(PciLocation location) { return functions_.at(key(location)).data(); }

  private:
    static int key(PciLocation l) { return l.bus << 8 | l.device << 3 | l.function; }

    std::uint32_t data_access(bool write, int width, std::uint16_t port, std::uint32_t value) {
        const ConfigAddressFields fields = decode_config_address(address_);
        const PciLocation location = fields.location;
        std::uint32_t reg = fields.reg + (port & 3u);
        ConfigAccess access{write, width, location, reg, value};
        if (record_ports) {
            accesses.push_back(access);
        }
        if (refuse) {
            if (int error = refuse(access)) {
                record_refusal({error, address_, write});
                return width == 4 ? 0xFFFFFFFFu : 0xFFu;
            }
        }
        auto found = functions_.find(key(location));
        if (write) {
            if (found != functions_.end()) {
                std::memcpy(found->second.data() + reg, &value, width);
                if (on_write) {
                    on_write(access);
                }
            }
            return 0;
        }
        ++config_reads;
        if (found == functions_.end()) {
            return width == 4 ? 0xFFFFFFFFu : 0xFFu;
        }
        std::uint32_t answer = 0;
        if (on_read && on_read(access, &answer)) {
            return answer;
        }
        std::memcpy(&answer, found->second.data() + reg, width);
        return answer;
    }

    std::uint32_t address_ = 0;
    std::map<int, std::array<std::uint8_t, 256>> functions_;
};

// Milliseconds that advance by `step` at every reading, and by the delay.
class StepClock : public Clock {
  public:
    std::uint32_t now = 0;
    std::uint32_t step = 0;
    std::vector<std::uint32_t> delays;
    std::uint32_t now_ms() override {
        std::uint32_t t = now;
        now += step;
        return t;
    }
    void sleep_ms(std::uint32_t ms) override {
        delays.push_back(ms);
        now += ms;
    }
};

// A firmware that serves the mailbox of one function of a FakeBus at once:
// each posted phase is taken after `busy_polls` status reads, a read command
// gets its two answers, and every command is recorded. `respond` fills the
// data of a read's second answer.
class FakeMailboxFirmware {
  public:
    FakeMailboxFirmware(FakeBus& bus, PciLocation location) : bus_(bus), location_(location) {
        bus_.on_write = [this](const ConfigAccess& a) { written(a); };
        bus_.on_read = [this](const ConfigAccess& a, std::uint32_t* v) { return read(a, v); };
    }

    int busy_polls = 0;
    bool stalled = false;                  // posted phases are never taken
    int commands_before_silence = -1;      // >= 0: answers stop after this many commands
    std::vector<MailboxCommand> commands;  // taken commands, in order
    std::function<void(const MailboxCommand&, std::uint8_t out[8])> respond =
        [](const MailboxCommand&, std::uint8_t out[8]) { std::memset(out, 0, 8); };

  private:
    void written(const ConfigAccess& a) {
        if (!(a.location == location_) || a.reg != MBOX_STATUS || !a.write) {
            return;
        }
        if (a.value == MBOX_POST) {
            status_ |= MBOX_BUSY;
            polls_left_ = busy_polls;
        } else if (a.value == MBOX_ACKNOWLEDGE) {
            status_ &= static_cast<std::uint8_t>(~MBOX_DATA_READY);
            if (answers_left_ == 1) {
                answers_left_ = 0;
                put_answer(second_answer_);
                status_ |= MBOX_DATA_READY;
            }
        }
    }

    bool read(const ConfigAccess& a, std::uint32_t* value) {
        if (!(a.location == location_) || a.reg != MBOX_STATUS) {
            return false;
        }
        if ((status_ & MBOX_BUSY) && !stalled) {
            if (polls_left_ > 0) {
                --polls_left_;
            } else {
                take_phase();
            }
        }
        *value = status_;
        return true;
    }

    void take_phase() {
        status_ &= static_cast<std::uint8_t>(~MBOX_BUSY);
        std::uint32_t first, second;
        std::memcpy(&first, bus_.space(location_) + MBOX_WRITE0, 4);
        std::memcpy(&second, bus_.space(location_) + MBOX_WRITE1, 4);
        if (!in_phase2_) {
            pending_ = MailboxCommand{static_cast<std::uint8_t>(first),
                                      static_cast<std::uint8_t>(first >> 8),
                                      static_cast<std::uint16_t>(first >> 16),
                                      second,
                                      0,
                                      0};
            in_phase2_ = true;
            return;
        }
        in_phase2_ = false;
        pending_.data_low = first;
        pending_.data_high = second;
        commands.push_back(pending_);
        if (commands_before_silence >= 0 &&
            static_cast<int>(commands.size()) > commands_before_silence) {
            return;
        }
        if (pending_.opcode == OP_READ) {
            respond(pending_, second_answer_);
            std::uint8_t first_answer[8] = {0xA5, 0xA5, 0xA5, 0xA5, 0x5A, 0x5A, 0x5A, 0x5A};
            put_answer(first_answer);
            status_ |= MBOX_DATA_READY;
            answers_left_ = 1;
        }
    }

    void put_answer(const std::uint8_t bytes[8]) {
        std::memcpy(bus_.space(location_) + MBOX_READ0, bytes, 8);
    }

    FakeBus& bus_;
    PciLocation location_;
    std::uint8_t status_ = 0;
    int polls_left_ = 0;
    bool in_phase2_ = false;
    int answers_left_ = 0;
    MailboxCommand pending_{};
    std::uint8_t second_answer_[8] = {};
};

}  // namespace korvfw::testing
