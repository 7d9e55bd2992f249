// SPDX-License-Identifier: Apache-2.0
// The four operations that the command line chooses between. Each prints its
// own report, abort line included, and returns STATUS_OK or a failure.
#pragma once

#include "base/status.h"

namespace korvfw {

// /U: validates, rebuilds and programs the image file into every controller.
StatusCode run_update(const char* file_name);
// /C: checks the images stored in the flash of every controller.
StatusCode run_verify();
// /D: prints the running firmware version of every controller.
StatusCode run_display();
// /T: compares every controller's running version with the configured target.
StatusCode run_check();

}  // namespace korvfw
