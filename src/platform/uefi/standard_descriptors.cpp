// SPDX-License-Identifier: Apache-2.0
// In the firmware the standard descriptors are the console's, always there.
#include "platform/standard_descriptors.h"

namespace korvfw {

void keep_standard_descriptors() {}

}  // namespace korvfw
