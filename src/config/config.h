// SPDX-License-Identifier: Apache-2.0
// "korvfw.cfg": the customer's subsystem IDs, the NEWFILE switch, the
// target version and the SEQUENTIAL switch, read into two fixed settings tables.
#pragma once

#include <cstdint>

#include "base/types.h"

namespace korvfw {

enum SectionState : std::uint8_t {
    OUTSIDE_SECTION = 0,
    IN_CUSTOMER_SECTION = 1,
};

inline constexpr char CONFIG_FILE_NAME[] = "korvfw.cfg";

inline constexpr std::uint32_t CONFIG_FLAG_PRESENT = 0x1;  // ConfigKey: read from the file
inline constexpr std::uint32_t OVERRIDE_FLAG_SET = 0x1;    // RegisterOverride: file gave a value

struct ConfigKey {
    const char* name;
    std::uint32_t value;
    std::uint32_t flags;
};

struct RegisterOverride {
    const char* name;
    std::uint8_t header[4];  // opens the register-write record appended to the image
    std::uint32_t value;
    std::uint32_t flags;
};

inline constexpr int CONFIG_KEY_COUNT = 6;
inline constexpr int REGISTER_OVERRIDE_COUNT = 2;

// SVID, SSID, NEWFILE, FWVERSION1, FWVERSION2, SEQUENTIAL, in this order.
extern ConfigKey config_keys[CONFIG_KEY_COUNT];
// SVID (default 0x5E2B), SSID (default 0x7C30), in this order.
extern RegisterOverride register_overrides[REGISTER_OVERRIDE_COUNT];

// Reads "korvfw.cfg" from the current folder: 1 when it was opened and read,
// 0 when it cannot be opened (tables untouched).
int load_config();

// The same reading, for an operation that uses only the SEQUENTIAL switch
// (/C, /D): nothing is printed, neither the verbose line of a missing file
// nor the notes on what the reading ignored; those belong to /U and /T.
int load_config_quietly();

// The same reading from another file, for tools that look at a settings file
// offline (korvimg info --config); the verbose line still names korvfw.cfg.
int load_config_from(const char* path);

std::uint16_t config_svid();
std::uint16_t config_ssid();
int config_new_file();
void config_target_version(FirmwareVersion& out);
// Non-zero SEQUENTIAL: the controllers' blocks run one after another instead
// of all at once.
int config_sequential();

// Back to the initial tables and section state, for unit tests.
void config_reset();

}  // namespace korvfw
