// SPDX-License-Identifier: Apache-2.0
#include "pci/controller_table.h"

#include <iterator>
#include <vector>

#include "base/block_scope.h"
#include "pci/config_access.h"

namespace korvfw {
namespace {

ControllerTable table{};
// The supported functions the last scan found beyond the table, in the order
// the table would have taken them (pair first, then scan order).
std::vector<PciLocation> left_out;
// The ID pair each entry was found by, in table order.
ControllerIdPair entry_ids[MAX_CONTROLLERS];
int answered = 0;

// Every slot (base/pci_address.h), in scan order.
constexpr std::uint32_t SLOT_COUNT = 1u << 16;
constexpr int PAIR_COUNT = static_cast<int>(std::size(SUPPORTED_CONTROLLER_IDS));

std::uint32_t match_key(std::uint16_t vendor_id, std::uint16_t device_id) {
    return static_cast<std::uint32_t>(device_id) << 16 | vendor_id;
}

}  // namespace

// One pass over the bus reads register 0 of every function once, with no
// shortcut for absent functions or empty buses (an absent one reads as all
// ones, which is no pair's key), and sorts the matches by pair: the table
// holds what one search per pair, each from the start of the bus, would
// collect, in the same order.
int scan_controllers() {
    std::uint32_t keys[PAIR_COUNT];
    for (int p = 0; p < PAIR_COUNT; ++p) {
        keys[p] =
            match_key(SUPPORTED_CONTROLLER_IDS[p].vendor_id, SUPPORTED_CONTROLLER_IDS[p].device_id);
    }
    std::vector<PciLocation> matches[PAIR_COUNT];
    answered = 0;
    for (std::uint32_t slot = 0; slot < SLOT_COUNT; ++slot) {
        const PciLocation location = pci_location_of_slot(slot);
        const std::uint32_t value = cfg_read32(location, 0x00);
        if (value != 0xFFFFFFFFu) {
            ++answered;
        }
        for (int p = 0; p < PAIR_COUNT; ++p) {
            if (value == keys[p]) {
                matches[p].push_back(location);
                break;
            }
        }
    }
    table.count = 0;
    left_out.clear();
    for (int p = 0; p < PAIR_COUNT; ++p) {
        for (const PciLocation& location : matches[p]) {
            if (table.count < MAX_CONTROLLERS) {
                entry_ids[table.count] = SUPPORTED_CONTROLLER_IDS[p];
                table.entries[table.count++] = location;
            } else {
                left_out.push_back(location);
            }
        }
    }
    return table.count;
}

int find_left_out_controllers(PciLocation* out, int max) {
    const int found = static_cast<int>(left_out.size());
    for (int i = 0; i < found && i < max && out != nullptr; ++i) {
        out[i] = left_out[static_cast<std::size_t>(i)];
    }
    return found;
}

ControllerIdPair current_controller_ids() {
    const PciLocation* const current = block_scope().controller;
    if (current == nullptr) {
        return {0, 0};
    }
    return entry_ids[current - table.entries];
}

int answered_function_count() {
    return answered;
}

int controller_count() {
    return table.count;
}

StatusCode select_controller(int index) {
    if (table.count == 0 || index < 0 || index >= table.count) {
        return ERR_ENTITY_NOT_FOUND;
    }
    block_scope().controller = &table.entries[index];
    return STATUS_OK;
}

PciLocation controller_location(int index) {
    return index >= 0 && index < table.count ? table.entries[index] : NO_LOCATION;
}

void current_location(std::int32_t* bus, std::int32_t* device, std::int32_t* function) {
    const PciLocation* const current = block_scope().controller;
    const PciLocation location = current != nullptr ? *current : NO_LOCATION;
    if (bus != nullptr) {
        *bus = location.bus;
    }
    if (device != nullptr) {
        *device = location.device;
    }
    if (function != nullptr) {
        *function = location.function;
    }
}

const PciLocation* current_controller() {
    return block_scope().controller;
}

void controller_table_reset() {
    table = ControllerTable{};
    block_scope().controller = nullptr;
    left_out.clear();
    answered = 0;
}

}  // namespace korvfw
