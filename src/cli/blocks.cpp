#include "cli/blocks.h"

#include "cli/report.h"
#include "pci/controller_table.h"

namespace korvfw {

void open_controller_block(int index) {
    select_controller(index);
    PciLocation location = NO_LOCATION;
    current_location(&location.bus, &location.device, &location.function);
    print_controller_header(index + 1, location);
}

StatusCode cannot_start(StatusCode status) {
    report_abort(status, false);
    return status;
}

}  // namespace korvfw
