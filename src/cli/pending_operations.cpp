// Update and verify are not built yet: they refuse to run rather than
// pretend to succeed. Replaced by the real operations.
#include "cli/operations.h"
#include "cli/report.h"

namespace korvfw {

StatusCode run_update(const char*) {
    report_abort(ERR_INVALID_PARAMETER, false);
    return ERR_INVALID_PARAMETER;
}

StatusCode run_verify() {
    report_abort(ERR_INVALID_PARAMETER, false);
    return ERR_INVALID_PARAMETER;
}

}  // namespace korvfw
