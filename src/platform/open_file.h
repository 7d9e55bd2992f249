// SPDX-License-Identifier: Apache-2.0
// Opening a file for reading without a check-then-open race: the type is
// checked on what was opened, never on the name beforehand.
#pragma once

#include <cstdint>
#include <string>

namespace korvfw {

// Opens path for reading and keeps it only when what was opened is a regular
// file. The open never waits: a FIFO without a writer or a device is opened,
// found not to be a regular file and closed at once. The descriptor returned
// reads normally (blocking) and closes on exec; size is the file's size when
// it was opened. On failure returns -1 and error says why (the system's
// error text, or "not a regular file").
int open_regular_file(const char* path, std::uint64_t& size, std::string& error);

}  // namespace korvfw
