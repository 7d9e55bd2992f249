// SPDX-License-Identifier: Apache-2.0
// The supported controllers found on the bus, and the current one.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/types.h"

namespace korvfw {

inline constexpr int MAX_CONTROLLERS = 10;

struct ControllerIdPair {
    std::uint16_t vendor_id;
    std::uint16_t device_id;
};

// Searched in this order; the table is ordered by pair first, then scan order.
inline constexpr ControllerIdPair SUPPORTED_CONTROLLER_IDS[] = {
    {0x5E2B, 0x7C30},
    {0x4D6A, 0x3960},
    {0x4D6A, 0x3961},
    {0x4D6A, 0x3962},
};

// Filled by the scan, then only read. The current controller is not here: it
// belongs to the block in hand on each thread (select_controller,
// base/block_scope.h), since every controller's block has its own.
struct ControllerTable {
    PciLocation entries[MAX_CONTROLLERS];
    std::int32_t count;
};

// Scans the bus once (register 0 of every function), fills the table (at most
// MAX_CONTROLLERS entries, pair first, then scan order) and yields the count.
int scan_controllers();
int controller_count();

// How many functions answered the last scan: register 0 read other than all
// ones, supported or not.
int answered_function_count();

// The supported functions the last scan found that did not fit the table, in
// the order the table would have taken them: stores the first `max` of them
// in `out` and returns how many there are. Reads nothing; the table is
// unchanged.
int find_left_out_controllers(PciLocation* out, int max);

// Makes entry index the current controller of the calling thread's block
// scope (base/block_scope.h).
// ERR_ENTITY_NOT_FOUND, with the current controller unchanged, for an index
// outside 0..count-1.
StatusCode select_controller(int index);

// The location of table entry index; NO_LOCATION outside 0..count-1. The
// current controller is unchanged.
PciLocation controller_location(int index);

// Each given output receives the field of the current entry, or -1 when no
// controller is current.
void current_location(std::int32_t* bus, std::int32_t* device, std::int32_t* function);

// The vendor and device ID the current controller was found by; 0:0 when no
// controller is current.
ControllerIdPair current_controller_ids();

// The current controller's location, or nullptr; what the mailbox addresses.
const PciLocation* current_controller();

// Empties the table, for unit tests; programs never call it.
void controller_table_reset();

}  // namespace korvfw
