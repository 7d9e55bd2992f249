// SPDX-License-Identifier: Apache-2.0
// Where the kernel's views are, for the code that reads and changes them.
#pragma once

#include <string>

#include "platform/linux/claim_record.h"

namespace korvfw {

// /sys, /proc and /dev on a running system; tests give folders of their own.
struct KernelPaths {
    std::string sysfs = "/sys";
    std::string proc = "/proc";
    std::string dev = "/dev";
    // Where each claim records what it must put back (see ClaimRecords).
    std::string records = CLAIM_RECORDS_PATH;
};

}  // namespace korvfw
