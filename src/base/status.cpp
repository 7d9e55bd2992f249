// SPDX-License-Identifier: Apache-2.0
#include "base/status.h"

namespace korvfw {

// A switch over the constants from base/status.h; each result is a string literal, so the pointer
// stays valid for the whole run and the caller never frees it.
const char* status_name(StatusCode status) {
    switch (status) {
        case ERR_TIMEOUT:
            return "Operation timed out";
        case ERR_TRANSFER:
            return "Transfer error";
        case ERR_DATA_MISMATCH:
            return "Data not match";
        case ERR_INVALID_PARAMETER:
            return "Invalid parameter";
        case ERR_NO_MEMORY:
            return "Insufficient memory";
        case ERR_ENTITY_NOT_FOUND:
            return "Entity not found";
        case ERR_FILE_NOT_FOUND:
            return "File not found";
        case ERR_SPIROM_NOT_FOUND:
            return "SPIROM not found";
        case ERR_CFG_NOT_FOUND:
            return "CFG file not found";
        // ERR_INTERRUPTED (-10) lands here as well, since it has no case of its own.
        default:
            return "Unknown error";
    }
}

}  // namespace korvfw
