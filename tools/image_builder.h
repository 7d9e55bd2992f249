// SPDX-License-Identifier: Apache-2.0
// Builds firmware images from a short recipe, for simulated machines, tests and
// benches. Images made here are never meant for real controllers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"

namespace korvimg {

inline constexpr std::uint8_t SVID_RECORD_HEADER[4] = {0xCC, 0x02, 0x90, 0xF3};
inline constexpr std::uint8_t SSID_RECORD_HEADER[4] = {0xCC, 0x02, 0x92, 0xF3};
inline constexpr std::size_t MIN_CODE_SIZE = 134;  // the version ends at code offset 134
inline constexpr std::size_t MAX_FIELD_VALUE = 0xFFFF;

struct ImageRecipe {
    korvfw::FirmwareVersion version{};
    std::size_t code_size = 1024;       // MIN_CODE_SIZE to 65535
    std::uint32_t seed = 1;             // the code bytes follow from it alone
    std::optional<std::uint32_t> svid;  // a register-write record each, SVID first
    std::optional<std::uint32_t> ssid;
    std::size_t pad_to = 0;  // file size; 0: no padding; less than the image: refused
    std::uint8_t pad_byte = 0xFF;
};

// The largest code body whose image a flash section can hold, with the
// recipe's records: 65,536 bytes less the cfg table (16 bytes and 8 per
// record) and the 20 bytes around it and the code.
std::size_t max_code_size(const ImageRecipe& recipe);

// What korvimg make writes must be an image that korvfw /U accepts: a code
// body from MIN_CODE_SIZE to max_code_size(), and a file no larger than the
// largest flash part. False, with the reason in error, for any other recipe.
bool check_recipe(const ImageRecipe& recipe, std::string& error);

// Fills out with an image whose checksums and lengths are right (and its
// padding). It may be too large for a flash section or for /U: tests use such
// images, and korvimg make asks check_recipe first. On a recipe that cannot make
// one, returns false with the reason in error and leaves out empty.
bool build_image(const ImageRecipe& recipe, std::vector<std::uint8_t>& out, std::string& error);

// Reads a version as printed ("120516_00_01_04") or as twelve hex digits.
bool parse_version(const std::string& text, korvfw::FirmwareVersion& version);

}  // namespace korvimg
