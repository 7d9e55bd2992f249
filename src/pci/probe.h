// SPDX-License-Identifier: Apache-2.0
// Discovery: the bus scan, then one probe read through each controller's mailbox.
#pragma once

#include <cstdint>

namespace korvfw {

inline constexpr std::uint32_t PROBE_REGISTER_ADDRESS = 0xF382;

// Callers read controller_count() afterwards. The current controller is the
// last one probed. When none was found, a note says how many functions
// answered, which IDs were looked for and what the port backend could not reach.
void discover_controllers();

}  // namespace korvfw
