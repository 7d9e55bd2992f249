// SPDX-License-Identifier: Apache-2.0
#include "cli/tool_state.h"

#include "base/verbose.h"
#include "cli/options.h"
#include "config/config.h"
#include "pci/controller_table.h"

namespace korvfw {

// Each call restores one module's file-scope state, so the next tool_main starts as a new process
// would.
void reset_tool_state() {
    verbose_reset();
    controller_table_reset();
    config_reset();
    option_scanner_reset();
}

}  // namespace korvfw
