// SPDX-License-Identifier: Apache-2.0
// Status codes: the result of every routine that can fail.
#pragma once

#include <cstdint>

namespace korvfw {

// 0 is success; -1 to -10 are the failures. Callers treat any negative value as
// failure and pass it upward unchanged.
using StatusCode = std::int32_t;

inline constexpr StatusCode STATUS_OK = 0;
inline constexpr StatusCode ERR_TIMEOUT = -1;
inline constexpr StatusCode ERR_TRANSFER = -2;
inline constexpr StatusCode ERR_DATA_MISMATCH = -3;
inline constexpr StatusCode ERR_INVALID_PARAMETER = -4;
inline constexpr StatusCode ERR_NO_MEMORY = -5;
inline constexpr StatusCode ERR_ENTITY_NOT_FOUND = -6;
inline constexpr StatusCode ERR_FILE_NOT_FOUND = -7;
inline constexpr StatusCode ERR_SPIROM_NOT_FOUND = -8;
inline constexpr StatusCode ERR_CFG_NOT_FOUND = -9;
// An operation that stopped for a termination signal; it has printed its own
// interruption line and has no printed name.
inline constexpr StatusCode ERR_INTERRUPTED = -10;

// The fixed printed name of a status, without a line end. Every value other
// than -1 to -9 (0 and positive values included) is "Unknown error".
const char* status_name(StatusCode status);

}  // namespace korvfw
