// SPDX-License-Identifier: Apache-2.0
// For unit tests that run tool_main several times in one process.
#pragma once

namespace korvfw {

// Back to the start-up state: verbose level, controller table, settings
// tables and section state, option scanner. Programs never call it.
void reset_tool_state();

}  // namespace korvfw
