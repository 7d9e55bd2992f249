// SPDX-License-Identifier: Apache-2.0
#include "cli/blocks.h"

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/block_output.h"
#include "base/block_scope.h"
#include "base/console.h"
#include "base/note.h"
#include "base/run_record.h"
#include "cli/report.h"
#include "config/config.h"
#include "pci/controller_table.h"
#include "platform/block_thread_hooks.h"
#include "platform/port_io.h"
#include "platform/stop_signals.h"

namespace korvfw {

void open_controller_block(BlockContext& block) {
    select_controller(block.index);
    current_location(&block.location.bus, &block.location.device, &block.location.function);
    print_controller_header(block.index + 1, block.location);
    if (RecordController* entry = record_controller()) {
        entry->reached = true;
    }
}

const char* held_block_note(const BlockContext& block) {
    return block.index + 1 < block.count
               ? "stop requested: the controller in hand is finished first, then the run stops "
                 "before the next controller"
               : "stop requested: the controller in hand is finished first, then the run ends";
}

bool blocks_run_at_once(int count) {
    return count > 1 && port_io().parallel_functions() && config_sequential() == 0;
}

namespace {

// The block's outcome into its entry of the run record.
void record_block_end(const BlockContext& context) {
    if (RecordController* entry = record_controller()) {
        entry->status = context.status;
        entry->interrupted = context.interrupted;
    }
}

// The blocks that run on one thread, one after the other, in table order:
// the functions of one device (one bus and device number), which may share
// one flash chip or one reset. Each other block is a group of its own.
std::vector<std::vector<int>> device_groups(int count) {
    std::vector<std::vector<int>> groups;
    std::vector<PciLocation> devices;
    for (int i = 0; i < count; ++i) {
        const PciLocation at = controller_location(i);
        std::size_t group = groups.size();
        if (at.bus >= 0) {
            for (std::size_t g = 0; g < devices.size(); ++g) {
                if (devices[g].bus == at.bus && devices[g].device == at.device) {
                    group = g;
                }
            }
        }
        if (group == groups.size()) {
            groups.emplace_back();
            devices.push_back(at);
        }
        groups[group].push_back(i);
    }
    return groups;
}

// Runs one block on the calling thread with its scope in hand, and puts its
// outcome into the run record.
void run_in_scope(BlockScope& scope, BlockContext& context,
                  const std::function<void(BlockContext&)>& block) {
    const BlockInHand in_hand(scope);
    block(context);
    record_block_end(context);
}

BlocksResult run_one_after_another(int count, const std::function<bool(int)>& ends_run_before,
                                   const std::function<void(BlockContext&)>& block) {
    BlocksResult result;
    OrderedBlockOutput outputs(console_sink(), count);
    for (int i = 0; i < count; ++i) {
        // Every block before this one is out: a stop line follows them.
        if (ends_run_before(i)) {
            result.interrupted = true;
            return result;
        }
        BlockContext context;
        context.index = i;
        context.count = count;
        // Notes go straight to the note sink, and the progress line always
        // shows: this block is the only one running.
        BlockScope scope;
        scope.console = outputs.block(i);
        scope.index = i;
        run_in_scope(scope, context, block);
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

BlocksResult run_at_once(int count, const std::function<bool(int)>& ends_run_before,
                         const std::function<void(BlockContext&)>& block) {
    BlocksResult result;
    // Held before the check, so that no signal slips in between the check and
    // the blocks; the threads inherit the hold.
    HeldStopSignals held(
        "stop requested: every controller in hand is finished first, then the run ends");
    if (ends_run_before(0)) {
        result.interrupted = true;
        return result;
    }
    OrderedBlockOutput outputs(console_sink(), count);
    // Notes on standard error keep the same order as standard output.
    OrderedBlockOutput notes(note_sink(), count);
    std::vector<BlockContext> contexts(static_cast<std::size_t>(count));
    BlockThreadHooks* const hooks = block_thread_hooks();
    auto run = [&](int i) {
        BlockContext& context = contexts[static_cast<std::size_t>(i)];
        if (hooks != nullptr) {
            hooks->block_entered(i);
        }
        // The progress line follows the block written live.
        BlockScope scope;
        scope.console = outputs.block(i);
        scope.notes = notes.block(i);
        scope.index = i;
        scope.live_block = &outputs.live_block();
        run_in_scope(scope, context, block);
        notes.finish(i);
        outputs.finish(i);
        if (hooks != nullptr) {
            hooks->block_left(i);
        }
    };
    for (int i = 0; i < count; ++i) {
        BlockContext& context = contexts[static_cast<std::size_t>(i)];
        context.index = i;
        context.count = count;
        context.may_stop = false;
    }
    const std::vector<std::vector<int>> groups = device_groups(count);
    auto run_group = [&](std::size_t g) {
        const std::vector<int>& group = groups[g];
        for (const int i : group) {
            run(i);
        }
    };
    if (hooks != nullptr) {
        hooks->blocks_starting(count);
        for (const std::vector<int>& group : groups) {
            for (std::size_t k = 1; k < group.size(); ++k) {
                hooks->block_follows(group[k], group[k - 1]);
            }
        }
    }
    std::vector<std::thread> threads;
    threads.reserve(groups.size());
    std::size_t started = 0;
    for (; started < groups.size(); ++started) {
        try {
            threads.emplace_back(run_group, started);
        } catch (const std::system_error&) {
            break;  // no thread to be had: the rest run here
        }
    }
    for (std::size_t g = started; g < groups.size(); ++g) {
        run_group(g);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (hooks != nullptr) {
        hooks->blocks_ended();
    }
    for (const BlockContext& context : contexts) {
        if (context.status < 0) {
            ++result.failures;
        }
    }
    return result;
}

}  // namespace

BlocksResult run_blocks(int count, const std::function<bool(int)>& ends_run_before,
                        const std::function<void(BlockContext&)>& block) {
    return blocks_run_at_once(count) ? run_at_once(count, ends_run_before, block)
                                     : run_one_after_another(count, ends_run_before, block);
}

bool interrupt_if_stop_requested(int index, int count, const char* done, bool closes_block) {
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
