// SPDX-License-Identifier: Apache-2.0
// The verbose level: one process-wide counter. Diagnostic lines print exactly
// when it is non-zero; there are no finer grades.
#pragma once

namespace korvfw {

int verbose_level();
inline bool verbose() {
    return verbose_level() != 0;
}

// Raised by one for each V or v option letter; never lowered in a run.
void verbose_raise();

// Back to 0, so that unit tests start clean in one process. Programs never call it.
void verbose_reset();

}  // namespace korvfw
