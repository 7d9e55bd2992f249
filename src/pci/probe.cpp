// SPDX-License-Identifier: Apache-2.0
#include "pci/probe.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "base/console.h"
#include "base/note.h"
#include "base/run_record.h"
#include "base/verbose.h"
#include "mailbox/transfer.h"
#include "pci/controller_table.h"
#include "platform/port_io.h"

namespace korvfw {

namespace {

// At most this many functions are named; the rest are counted.
constexpr int LEFT_OUT_NAMED = 16;

// One run works on the first MAX_CONTROLLERS controllers found; the others
// are named on standard error, before any controller is worked on, so that
// a station with more of them is not taken for done.
void report_left_out() {
    PciLocation left_out[LEFT_OUT_NAMED];
    const int count = find_left_out_controllers(left_out, LEFT_OUT_NAMED);
    if (count == 0) {
        return;
    }
    RunRecord* const record = run_record();
    if (record != nullptr) {
        record->left_out_count = count;
        record->left_out.clear();
    }
    std::string names;
    for (int i = 0; i < count && i < LEFT_OUT_NAMED; ++i) {
        names += ' ';
        names += pci_function_name(left_out[i]);
        if (record != nullptr) {
            record->left_out.push_back(pci_function_name(left_out[i]));
        }
    }
    if (count > LEFT_OUT_NAMED) {
        names += " and " + std::to_string(count - LEFT_OUT_NAMED) + " more";
    }
    console_note(NOTE_CONTROLLERS_LEFT_OUT,
                 "%d controllers found; one run works on the first %d, so these are left out:%s\n",
                 MAX_CONTROLLERS + count, MAX_CONTROLLERS, names.c_str());
}

// Every controller of the table into the run record, with where it is and
// what it was found by, as soon as the table is made.
void record_table(int count) {
    RunRecord* const record = run_record();
    if (record == nullptr) {
        return;
    }
    record->controllers.assign(static_cast<std::size_t>(count), RecordController{});
    for (int i = 0; i < count; ++i) {
        RecordController& entry = record->controllers[static_cast<std::size_t>(i)];
        select_controller(i);
        PciLocation location = NO_LOCATION;
        current_location(&location.bus, &location.device, &location.function);
        const ControllerIdPair ids = current_controller_ids();
        entry.address = pci_function_name(location);
        entry.vendor_id = ids.vendor_id;
        entry.device_id = ids.device_id;
    }
}

// A run that found no controller says what the scan saw: how many functions
// answered, which IDs it looked for, and what the backend could not reach.
void report_none_found() {
    std::string sought;
    const std::size_t pairs = std::size(SUPPORTED_CONTROLLER_IDS);
    for (std::size_t i = 0; i < pairs; ++i) {
        char pair[16];
        std::snprintf(pair, sizeof pair, "%04x:%04x", SUPPORTED_CONTROLLER_IDS[i].vendor_id,
                      SUPPORTED_CONTROLLER_IDS[i].device_id);
        sought += i == 0 ? "" : i + 1 == pairs ? " and " : ", ";
        sought += pair;
    }
    const int answered = answered_function_count();
    std::string problem = port_io().access_problem();
    if (!problem.empty()) {
        problem.insert(0, "; ");
    }
    console_note(NOTE_NO_CONTROLLER,
                 "no supported controller among the %d PCI function%s found; looked for "
                 "vendor:device %s%s\n",
                 answered, answered == 1 ? "" : "s", sought.c_str(), problem.c_str());
}

}  // namespace

void discover_controllers() {
    const int count = scan_controllers();
    for (int index = 0; index < count; ++index) {
        select_controller(index);
        // A failed read leaves the byte unwritten; the line shows 0 then.
        std::uint8_t value = 0;
        StatusCode status = mem_read(MEM_SPACE_REGISTERS, PROBE_REGISTER_ADDRESS, 1, &value);
        if (verbose()) {
            console_print("0xf382=%x\n", value);
        }
        if (status < 0) {
            break;
        }
    }
    record_table(count);
    report_left_out();
    if (count == 0) {
        report_none_found();
    }
}

}  // namespace korvfw
