// SPDX-License-Identifier: Apache-2.0
#include "cli/report.h"

#include <cstdio>
#include <cstring>

#include "base/console.h"
#include "base/types.h"
#include "platform/port_io.h"

namespace korvfw {

// Returns early unless the backend has a refusal stored, so with nothing refused it prints
// nothing.
void report_refusal() {
    PortIo& io = port_io();
    if (!io.refused()) {
        return;
    }
    // The refusal is copied before it is cleared; clearing makes later calls return early, so each
    // refusal is printed at most once.
    const PortRefusal refusal = io.refusal();
    io.clear_refusal();
    // A refusal without an error number names no cause; it is cleared without being printed.
    if (refusal.error == 0) {
        return;
    }
    const PciLocation location = decode_config_address(refusal.address).location;
    console_print("PCI configuration %s %s refused: %s\n", refusal.write ? "write to" : "read of",
                  pci_function_name(location).c_str(), std::strerror(refusal.error));
}

void report_abort(StatusCode status, bool closes_block) {
    // Any refusal is printed first, so the reason appears above the abort line it led to.
    report_refusal();
    console_print(closes_block ? "\nProcess Aborted, %s (%d)\n\n" : "\nProcess Aborted, %s (%d)\n",
                  status_name(status), static_cast<int>(status));
}

void print_controller_header(int position, PciLocation location) {
    console_print("%d > Bus:0x%02X Device:0x%02X Function:0x%02X\n", position,
                  static_cast<unsigned>(location.bus), static_cast<unsigned>(location.device),
                  static_cast<unsigned>(location.function));
}

void print_version(const FirmwareVersion& version, bool with_line_end) {
    console_print(with_line_end ? " %s\n" : " %s", version_text(version).c_str());
}

}  // namespace korvfw
