// SPDX-License-Identifier: Apache-2.0
#include "platform/system_log.h"

#include <cstdarg>
#include <cstdio>

namespace korvfw {
namespace {

SystemLog* installed = nullptr;

}  // namespace

void system_log_install(SystemLog* log) {
    installed = log;
}

bool system_log_installed() {
    return installed != nullptr;
}

void system_log_record(bool failure, const char* format, ...) {
    // Checked before formatting, so no line is built when there is no log.
    if (installed == nullptr) {
        return;
    }
    char line[512];
    va_list args;
    va_start(args, format);
    // A longer line is cut to the 511 characters that fit. vsnprintf still returns the full
    // length, so only a formatting error, a negative length, drops the line.
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length >= 0) {
        installed->record(failure, line);
    }
}

}  // namespace korvfw
