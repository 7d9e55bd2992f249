// SPDX-License-Identifier: Apache-2.0
#include "cli/entry.h"

#include "base/console.h"
#include "base/progress.h"
#include "base/status.h"
#include "base/verbose.h"
#include "cli/operations.h"
#include "cli/options.h"
#include "cli/run_report.h"
#include "platform/stop_signals.h"

namespace korvfw {

namespace {

// NONE means both that no operation letter has been seen yet and that operation_of did not
// recognise a letter.
enum class Operation { NONE, UPDATE, DISPLAY, VERIFY, CHECK };

// Upper and lower case choose the same operation; V and v never reach here, because
// run_command_line handles them first.
Operation operation_of(int letter) {
    switch (letter) {
        case 'U':
        case 'u':
            return Operation::UPDATE;
        case 'D':
        case 'd':
            return Operation::DISPLAY;
        case 'C':
        case 'c':
            return Operation::VERIFY;
        case 'T':
        case 't':
            return Operation::CHECK;
        default:
            return Operation::NONE;
    }
}

// The operation's name in the run record.
const char* operation_name(Operation operation) {
    switch (operation) {
        case Operation::UPDATE:
            return "update";
        case Operation::DISPLAY:
            return "display";
        case Operation::VERIFY:
            return "verify";
        case Operation::CHECK:
            return "check";
        case Operation::NONE:
            break;
    }
    // NONE, or a value outside the enum, gives empty text rather than a null pointer.
    return "";
}

// Only UPDATE uses file_name; NONE runs nothing.
StatusCode run_operation(Operation operation, const char* file_name) {
    switch (operation) {
        case Operation::UPDATE:
            return run_update(file_name);
        case Operation::DISPLAY:
            return run_display();
        case Operation::VERIFY:
            return run_verify();
        case Operation::CHECK:
            return run_check();
        case Operation::NONE:
            break;
    }
    return STATUS_OK;
}

int run_command_line(int argc, char** argv, HardwareGate gate) {
    // For the whole run a termination signal only asks to stop, and a closed
    // output only fails writes.
    // A progress line, when one is drawn, is gone at the end.
    struct Watch {
        // The destructor undoes the two steps in reverse order, so every return below restores the
        // signals and clears the progress line.
        Watch() {
            stop_signals().watch();
            progress_setup();
        }
        ~Watch() {
            progress_end();
            stop_signals().unwatch();
        }
    } watch;
    console_print("\n");
    Operation selected = Operation::NONE;
    const char* file_name = nullptr;
    for (;;) {
        const int letter = next_option(argc, argv, OPTION_STRING);
        if (letter == -1) {
            break;
        }
        if (letter == 'V' || letter == 'v') {
            verbose_raise();
            continue;
        }
        const Operation chosen = operation_of(letter);
        if (chosen == Operation::NONE) {
            // An unknown letter or a missing argument: usage, and nothing runs.
            console_print("%s", USAGE_TEXT);
            return 0;
        }
        // Repeating one letter is accepted; a different second one is refused, so U followed by d
        // prints Invalid parameter (/d) and exits 1.
        if (selected != Operation::NONE && selected != chosen) {
            console_print("Invalid parameter (/%c)\n", letter);
            return 1;
        }
        selected = chosen;
        if (chosen == Operation::UPDATE) {
            file_name = option_scanner.option_argument;  // the last U wins
        }
    }
    if (argc <= 1) {
        console_print("%s", USAGE_TEXT);
        return 0;
    }
    // Only V letters were given: nothing runs, exit 0.
    if (selected == Operation::NONE) {
        return 0;
    }
    RunRecord* const record = run_record();
    if (record != nullptr) {
        // Written before the gate, so a refused gate still leaves the chosen operation in the
        // record.
        record->operation = operation_name(selected);
    }
    // Reached only once an operation is chosen, so usage and parameter errors never take the
    // hardware lock.
    if (gate != nullptr && !gate()) {
        return 1;
    }
    const StatusCode status = run_operation(selected, file_name);
    if (record != nullptr) {
        // Set only after the operation ran, so a refused gate leaves status_known false.
        record->status_known = true;
        record->status = status;
    }
    // Any negative status, ERR_INTERRUPTED included, gives exit status 1.
    return status < 0 ? 1 : 0;
}

}  // namespace

int tool_main(int argc, char** argv, HardwareGate gate) {
    RunReport report(argc, argv);
    // Watch lives inside run_command_line, so the progress line is gone and signals are unwatched
    // before finish runs.
    const int exit_status = run_command_line(argc, argv, gate);
    report.finish(exit_status);
    return exit_status;
}

}  // namespace korvfw
