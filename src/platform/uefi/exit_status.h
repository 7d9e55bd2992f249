// SPDX-License-Identifier: Apache-2.0
// The tool's exit status as the status an application returns to the shell,
// which shows it in %lasterror%.
#pragma once

#include <cstdint>

namespace korvfw {

// EFI_ABORTED: the status of a run that ended with exit status 1.
inline constexpr std::uint64_t EFI_FAILED_RUN = 0x8000000000000015ull;

// 0 is EFI_SUCCESS; any other exit status is EFI_FAILED_RUN.
constexpr std::uint64_t efi_exit_status(int status) {
    return status == 0 ? 0 : EFI_FAILED_RUN;
}

}  // namespace korvfw
