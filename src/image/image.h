// SPDX-License-Identifier: Apache-2.0
// The firmware image layout, its checksums, validation and version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "base/types.h"

namespace korvfw {

inline constexpr char CFG_SIGNATURE[10] = {'K', 'O', 'R', 'V', 'L', '_', 'R', 'C', 'F', 'G'};
inline constexpr char CODE_TRAILER[8] = {'K', 'O', 'R', 'V', 'L', '_', 'F', 'W'};
inline constexpr std::uint32_t CRC32_POLYNOMIAL = 0x04C11DB7;
inline constexpr std::size_t VERSION_OFFSET_IN_CODE = 128;

std::uint8_t sum8(const std::uint8_t* data, std::size_t length);
std::uint32_t reflect_bits(std::uint32_t value, int n);
void crc32_build_table();
// The static table that crc32_build_table fills; 256 entries.
const std::uint32_t* crc32_table();
std::uint32_t crc32(const std::uint8_t* data, std::size_t length);

// The checks an image file must pass, each with the words that name it where
// a person reads why a file was refused (korvfw's note, korvimg info's result).
enum class ImageCheck {
    PASSED,
    FILE_TOO_SHORT,     // shorter than the 16-byte cfg header
    SIGNATURE,          // not KORVL_RCFG
    CFG_LEN_SHORT,      // cfg_len shorter than the cfg header
    CFG_LEN_PAST_END,   // the cfg checksum, CRC and code_len past the end
    CFG_SUM,            // cfg table checksum
    CFG_CRC,            // cfg table CRC
    CODE_LEN_PAST_END,  // the image runs past the end of the file
    TRAILER,            // not KORVL_FW
    CODE_SUM,           // code body checksum
    CODE_CRC,           // code body CRC
    VERSION,            // code body too short to hold the version
    IMAGE_SIZE,         // larger than a flash section
    FILE_SIZE,          // the file is larger than the largest flash part
    REBUILT_SIZE,       // with the settings' IDs, larger than a flash section
};

// The words for a check that failed ("cfg table CRC", ...).
const char* image_check_words(ImageCheck check);

// The first check the image fails, in the order validate_image makes them.
ImageCheck check_image(const std::uint8_t* image, std::size_t buffer_length);

// STATUS_OK or ERR_INVALID_PARAMETER. Reads nothing beyond buffer_length:
// length fields that point past it make the image invalid.
StatusCode validate_image(const std::uint8_t* image, std::size_t buffer_length);

// cfg_len + code_len + 20: the bytes an image occupies, from its own length
// fields. Meaningful only for an image that validated.
std::size_t image_size(const std::uint8_t* image);

// Validates, then copies the six version bytes; version untouched on failure.
// Beyond validation it refuses (ERR_INVALID_PARAMETER) an image whose code
// body is too short to hold the version, and one longer than a flash section
// (IMAGE_BUFFER_SIZE): such an image can never be valid in flash.
StatusCode image_version(const std::uint8_t* image, std::size_t buffer_length,
                         FirmwareVersion& version);

// As image_version, saying which check failed (PASSED when none did).
ImageCheck check_image_version(const std::uint8_t* image, std::size_t buffer_length,
                               FirmwareVersion& version);

}  // namespace korvfw
