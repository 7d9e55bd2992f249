// SPDX-License-Identifier: Apache-2.0
#include "base/verbose.h"

namespace korvfw {
namespace {
// Internal linkage: only the three functions below read or change it.
int level = 0;
}

int verbose_level() {
    return level;
}
void verbose_raise() {
    ++level;
}
void verbose_reset() {
    level = 0;
}

}  // namespace korvfw
