// SPDX-License-Identifier: Apache-2.0
// SHA-256 (FIPS 180-4), for the fingerprint of an image in the run record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvfw {

// The digest of size bytes at data, as 64 lower-case hex digits.
std::string sha256_hex(const void* data, std::size_t size);

}  // namespace korvfw
