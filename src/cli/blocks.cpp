// SPDX-License-Identifier: Apache-2.0
#include "cli/blocks.h"

#include <string>

#include "base/block_output.h"
#include "base/console.h"
#include "cli/report.h"
#include "pci/controller_table.h"
#include "platform/stop_signals.h"

namespace korvfw {

void open_controller_block(BlockContext& block) {
    select_controller(block.index);
    current_location(&block.location.bus, &block.location.device, &block.location.function);
    print_controller_header(block.index + 1, block.location);
}

BlocksResult run_blocks(int count, const std::function<bool(int)>& stops_before,
                        const std::function<void(BlockContext&)>& block) {
    BlocksResult result;
    OrderedBlockOutput outputs(console_sink(), count);
    for (int i = 0; i < count; ++i) {
        // Every block before this one is out: a stop line follows them.
        if (stops_before(i)) {
            result.interrupted = true;
            return result;
        }
        BlockContext context;
        context.index = i;
        context.count = count;
        context.output = outputs.block(i);
        {
            ThreadConsole console(context.output);
            block(context);
        }
        outputs.finish(i);
        if (context.status < 0) {
            ++result.failures;
        }
        if (context.interrupted) {
            result.interrupted = true;
            return result;
        }
    }
    return result;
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
