// SPDX-License-Identifier: Apache-2.0
#include "pci/controller_table.h"

#include <iterator>

#include "pci/config_access.h"

namespace korvfw {
namespace {

ControllerTable table{};
// The pair whose search the last scan stopped in when the table filled up,
// and the function where it stopped; -1: the table did not fill up.
int full_at_pair = -1;

// Scan positions run bus, then device, then function (innermost) as one
// number from 0 to 65,535, so "the next function after" is position + 1.
constexpr int SCAN_POSITIONS = 256 * 32 * 8;

PciLocation location_at(int position) {
    return PciLocation{position >> 8, (position >> 3) & 0x1F, position & 0x07};
}

int position_of(PciLocation location) {
    return (location.bus & 0xFF) << 8 | (location.device & 0x1F) << 3 | (location.function & 0x07);
}

std::uint32_t match_key(std::uint16_t vendor_id, std::uint16_t device_id) {
    return static_cast<std::uint32_t>(device_id) << 16 | vendor_id;
}

// Reads register 0 of every function from position first on; no shortcut is
// taken for absent functions or empty buses.
bool search_from(int first, std::uint32_t key, PciLocation* found) {
    for (int position = first; position < SCAN_POSITIONS; ++position) {
        PciLocation location = location_at(position);
        if (cfg_read32(location, 0x00) == key) {
            *found = location;
            return true;
        }
    }
    return false;
}

bool find_function(std::uint16_t vendor_id, std::uint16_t device_id, PciLocation* found) {
    return search_from(0, match_key(vendor_id, device_id), found);
}

bool find_next_function(std::uint16_t vendor_id, std::uint16_t device_id, PciLocation after,
                        PciLocation* found) {
    return search_from(position_of(after) + 1, match_key(vendor_id, device_id), found);
}

// Appends every match of one ID pair from index start on, while the table has
// room, and yields the new count.
int collect_id_pair(int start, std::uint16_t vendor_id, std::uint16_t device_id) {
    if (start >= MAX_CONTROLLERS) {
        return start;
    }
    int count = start;
    PciLocation match;
    if (!find_function(vendor_id, device_id, &match)) {
        return count;
    }
    table.entries[count++] = match;
    while (count < MAX_CONTROLLERS &&
           find_next_function(vendor_id, device_id, table.entries[count - 1], &match)) {
        table.entries[count++] = match;
    }
    return count;
}

// The ID pair each entry was found by, in table order.
ControllerIdPair entry_ids[MAX_CONTROLLERS];

}  // namespace

int scan_controllers() {
    table.count = 0;
    full_at_pair = -1;
    int pair_index = 0;
    for (const ControllerIdPair& pair : SUPPORTED_CONTROLLER_IDS) {
        if (table.count == MAX_CONTROLLERS) {
            break;
        }
        const int first = table.count;
        table.count = collect_id_pair(table.count, pair.vendor_id, pair.device_id);
        for (int i = first; i < table.count; ++i) {
            entry_ids[i] = pair;
        }
        if (table.count == MAX_CONTROLLERS) {
            full_at_pair = pair_index;
        }
        ++pair_index;
    }
    return table.count;
}

int find_left_out_controllers(PciLocation* out, int max) {
    if (full_at_pair < 0 || table.count != MAX_CONTROLLERS) {
        return 0;
    }
    int found = 0;
    auto keep = [&](PciLocation location) {
        if (found < max && out != nullptr) {
            out[found] = location;
        }
        ++found;
    };
    // The rest of the pair the table filled up in, then every later pair.
    const int pair_count = static_cast<int>(std::size(SUPPORTED_CONTROLLER_IDS));
    for (int p = full_at_pair; p < pair_count; ++p) {
        const ControllerIdPair& pair = SUPPORTED_CONTROLLER_IDS[p];
        PciLocation match;
        bool more = p == full_at_pair
                        ? find_next_function(pair.vendor_id, pair.device_id,
                                             table.entries[MAX_CONTROLLERS - 1], &match)
                        : find_function(pair.vendor_id, pair.device_id, &match);
        while (more) {
            keep(match);
            more = find_next_function(pair.vendor_id, pair.device_id, match, &match);
        }
    }
    return found;
}

ControllerIdPair current_controller_ids() {
    if (table.current == nullptr) {
        return {0, 0};
    }
    return entry_ids[table.current - table.entries];
}

int controller_count() {
    return table.count;
}

StatusCode select_controller(int index) {
    if (table.count == 0 || index < 0 || index >= table.count) {
        return ERR_ENTITY_NOT_FOUND;
    }
    table.current = &table.entries[index];
    return STATUS_OK;
}

void current_location(std::int32_t* bus, std::int32_t* device, std::int32_t* function) {
    const PciLocation location = table.current != nullptr ? *table.current : NO_LOCATION;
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
    return table.current;
}

void controller_table_reset() {
    table = ControllerTable{};
    full_at_pair = -1;
}

}  // namespace korvfw
