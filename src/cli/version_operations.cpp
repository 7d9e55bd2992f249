// SPDX-License-Identifier: Apache-2.0
// /D and /T: they only read the running version, never change a controller.
#include "base/console.h"
#include "base/note.h"
#include "base/run_record.h"
#include "base/verbose.h"
#include "cli/blocks.h"
#include "cli/operations.h"
#include "cli/report.h"
#include "config/config.h"
#include "mailbox/transfer.h"
#include "pci/controller_table.h"
#include "pci/probe.h"
#include "platform/stop_signals.h"

namespace korvfw {

namespace {

// The running version into the current controller's entry of the run record:
// these operations change nothing, so it is the version before and after.
void record_running(const FirmwareVersion& version) {
    if (RecordController* entry = record_controller()) {
        entry->version_before = version_text(version);
        entry->version_after = entry->version_before;
    }
}

}  // namespace

StatusCode run_display() {
    discover_controllers();
    const int count = controller_count();
    if (count == 0) {
        return cannot_start(ERR_ENTITY_NOT_FOUND);
    }
    load_config_quietly();  // for SEQUENTIAL only
    auto display_block = [](BlockContext& block) {
        // A signal waits for the block's end, as it would anyway, and is answered at once.
        HeldStopSignals held(held_block_note(block));
        open_controller_block(block);
        console_print("Version :");
        FirmwareVersion version{};
        // A failed read shows as unknown; it is neither counted nor reported.
        if (read_running_version(version) == STATUS_OK) {
            record_running(version);
            print_version(version, true);
        } else {
            console_print(" unknown\n");
            report_refusal();
        }
        console_print("\n");
    };
    if (run_blocks(
            count,
            [count](int index) { return interrupt_if_stop_requested(index, count, "displayed"); },
            display_block)
            .interrupted) {
        return ERR_INTERRUPTED;
    }
    return STATUS_OK;
}

StatusCode run_check() {
    discover_controllers();
    const int count = controller_count();
    // The order matters: with no controller the file is not read at all.
    if (count == 0) {
        return cannot_start(ERR_ENTITY_NOT_FOUND);
    }
    if (load_config() == 0) {
        return cannot_start(ERR_CFG_NOT_FOUND);
    }
    FirmwareVersion target{};
    config_target_version(target);
    if (target == FirmwareVersion{}) {
        // Both halves are zero: each one missing from the file, or set to 0.
        auto how = [](const ConfigKey& key) {
            return (key.flags & CONFIG_FLAG_PRESENT) != 0 ? "is 0" : "is not set";
        };
        console_note(NOTE_NO_TARGET,
                     "korvfw.cfg: /T has no target version: FWVERSION1 %s and FWVERSION2 %s\n",
                     how(config_keys[3]), how(config_keys[4]));
        return cannot_start(ERR_INVALID_PARAMETER);
    }
    if (RunRecord* record = run_record()) {
        record->target_version = version_text(target);
    }
    auto check_block = [&target](BlockContext& block) {
        // A signal waits for the block's end, as it would anyway, and is answered at once.
        HeldStopSignals held(held_block_note(block));
        open_controller_block(block);
        console_print("Start to check firmware version...\n");
        FirmwareVersion running{};
        const StatusCode read = read_running_version(running);
        if (read == STATUS_OK) {
            record_running(running);
        }
        if (read == STATUS_OK && running == target) {
            console_print("PASS!\n");
        } else {
            if (verbose()) {
                if (read == STATUS_OK) {
                    console_print("%-9s :", "Current");
                    print_version(running, true);
                } else {
                    console_print("%-9s : unknown\n", "Current");
                }
                console_print("%-9s :", "Target");
                print_version(target, true);
            }
            block.status = ERR_TRANSFER;
            report_refusal();
            console_print("FAIL!\n");
        }
        console_print("\n");
    };
    const BlocksResult blocks = run_blocks(
        count, [count](int index) { return interrupt_if_stop_requested(index, count, "checked"); },
        check_block);
    if (blocks.interrupted) {
        return ERR_INTERRUPTED;
    }
    const int failures = blocks.failures;
    console_print("Check Finished!!!\n");
    // Failed controllers were reported in their blocks; no abort line here.
    return failures > 0 ? ERR_TRANSFER : STATUS_OK;
}

}  // namespace korvfw
