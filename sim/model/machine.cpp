// SPDX-License-Identifier: Apache-2.0
#include "sim/model/machine.h"

#include <utility>

#include "pci/config_access.h"

namespace korvfw::sim {

namespace {

constexpr std::uint32_t SLOT_COUNT = 1u << 16;
constexpr std::uint32_t ENABLE_BIT = 0x80000000u;

std::uint32_t slot_of(PciLocation location) {
    return static_cast<std::uint32_t>(location.bus) << 8 |
           static_cast<std::uint32_t>(location.device) << 3 |
           static_cast<std::uint32_t>(location.function);
}

bool on_the_bus(PciLocation at) {
    return at.bus >= 0 && at.bus <= 255 && at.device >= 0 && at.device <= 31 && at.function >= 0 &&
           at.function <= 7;
}

bool is_data_port(std::uint16_t port) {
    return port >= CONFIG_DATA && port < CONFIG_DATA + 4;
}

}  // namespace

Machine::Machine() : slots_(new std::uint32_t[SLOT_COUNT]()) {}

Controller* Machine::add_controller(ControllerSetup setup) {
    PciLocation at = setup.location;
    if (!on_the_bus(at) || slots_[slot_of(at)] != 0) {
        return nullptr;
    }
    controllers_.push_back(std::make_unique<Controller>(std::move(setup)));
    slots_[slot_of(at)] = static_cast<std::uint32_t>(controllers_.size());
    return controllers_.back().get();
}

Controller* Machine::controller_at(PciLocation location) {
    if (!on_the_bus(location)) {
        return nullptr;
    }
    std::uint32_t slot = slots_[slot_of(location)];
    return slot != 0 ? controllers_[slot - 1].get() : nullptr;
}

std::uint64_t Machine::mailbox_commands() const {
    std::uint64_t total = 0;
    for (const auto& controller : controllers_) {
        total += controller->commands_taken();
    }
    return total;
}

std::uint64_t Machine::activations_under_driver() const {
    std::uint64_t total = 0;
    for (const auto& controller : controllers_) {
        total += controller->flash_activity().activations_under_driver;
    }
    return total;
}

std::uint64_t Machine::flash_writes_while_running() const {
    std::uint64_t total = 0;
    for (const auto& controller : controllers_) {
        total += controller->flash_activity().writes_while_running;
    }
    return total;
}

void Machine::settle() {
    for (const auto& controller : controllers_) {
        controller->settle();
    }
}

// Out of line and cold: the port operations stay small enough for the
// decode to be inlined into each of them.
void Machine::write_refused() {
    record_refusal({0, config_address_, true});
}

void Machine::tick() {
    ++port_operations_;
    clock_.advance_us(PORT_OPERATION_US);
}

// Mechanism #1: bits 23-8 of the latched address select the function, one
// table look-up. Dword data accesses are decoded at 0xCFC only.
Controller* Machine::decode(std::uint16_t port, bool dword) {
    if (!is_data_port(port) || (dword && port != CONFIG_DATA) ||
        (config_address_ & ENABLE_BIT) == 0) {
        return nullptr;
    }
    ++config_accesses_;
    std::uint32_t slot = slots_[(config_address_ >> 8) & 0xFFFF];
    return slot != 0 ? controllers_[slot - 1].get() : nullptr;
}

void Machine::port_out32(std::uint16_t port, std::uint32_t value) {
    tick();
    if (port == CONFIG_ADDRESS) {
        config_address_ = value;
        return;
    }
    if (Controller* controller = decode(port, true)) {
        if (!controller->config_write32(static_cast<std::uint8_t>(config_address_ & 0xFC), value,
                                        clock_.now_us())) {
            write_refused();
        }
    }
}

std::uint32_t Machine::port_in32(std::uint16_t port) {
    tick();
    if (port == CONFIG_ADDRESS) {
        return config_address_;
    }
    Controller* controller = decode(port, true);
    return controller != nullptr
               ? controller->config_read32(static_cast<std::uint8_t>(config_address_ & 0xFC),
                                           clock_.now_us())
               : 0xFFFFFFFFu;
}

void Machine::port_out8(std::uint16_t port, std::uint8_t value) {
    tick();
    if (Controller* controller = decode(port, false)) {
        if (!controller->config_write8(
                static_cast<std::uint8_t>((config_address_ & 0xFC) | (port & 3)), value,
                clock_.now_us())) {
            write_refused();
        }
    }
}

std::uint8_t Machine::port_in8(std::uint16_t port) {
    tick();
    Controller* controller = decode(port, false);
    return controller != nullptr
               ? controller->config_read8(
                     static_cast<std::uint8_t>((config_address_ & 0xFC) | (port & 3)),
                     clock_.now_us())
               : 0xFF;
}

}  // namespace korvfw::sim
