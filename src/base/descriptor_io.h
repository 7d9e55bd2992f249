// SPDX-License-Identifier: Apache-2.0
// Whole transfers on a file descriptor: read(2) and write(2) repeated until
// done, through interruptions by signals.
#pragma once

#include <sys/types.h>
#include <cstddef>

namespace korvfw {

// Reads up to `size` bytes, stopping early only at the end of the file.
// Returns the bytes read, fewer than `size` at the end of the file; -1 with
// errno set when a read fails (what it read before is in `data`, uncounted).
ssize_t read_all(int fd, void* data, std::size_t size);

// Writes all `size` bytes. A descriptor left non-blocking is waited for until
// it takes more. False with errno set when a write fails; a write that takes
// nothing counts as failed (EIO).
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace korvfw
