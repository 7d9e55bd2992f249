// SPDX-License-Identifier: Apache-2.0
#include "pci/probe.h"

#include "base/console.h"
#include "base/verbose.h"
#include "mailbox/transfer.h"
#include "pci/controller_table.h"

namespace korvfw {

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
}

}  // namespace korvfw
