// SPDX-License-Identifier: Apache-2.0
#include "cli/blocks.h"

#include <string>

#include "base/console.h"
#include "cli/report.h"
#include "pci/controller_table.h"
#include "platform/stop_signals.h"

namespace korvfw {

void open_controller_block(int index) {
    select_controller(index);
    PciLocation location = NO_LOCATION;
    current_location(&location.bus, &location.device, &location.function);
    print_controller_header(index + 1, location);
}

bool stop_before(int index, int count, const char* done, bool closes_block) {
    if (!stop_signals().stop_requested()) {
        return false;
    }
    // One piece, so that the line reaches the output whole.
    std::string line = closes_block ? "\n" : "";
    line += "Process Interrupted, controllers not ";
    line += done;
    line += ":";
    for (int position = index + 1; position <= count; ++position) {
        line += ' ';
        line += std::to_string(position);
    }
    console_print("%s\n", line.c_str());
    return true;
}

StatusCode cannot_start(StatusCode status) {
    report_abort(status, false);
    return status;
}

}  // namespace korvfw
