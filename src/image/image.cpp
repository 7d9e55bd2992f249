// SPDX-License-Identifier: Apache-2.0
#include "image/image.h"

#include <cstring>

#include "base/bytes.h"
#include "base/console.h"
#include "base/verbose.h"

namespace korvfw {
namespace {

// Rebuilt from the polynomial immediately before every CRC that validation and
// the rebuild take, so nothing depends on who filled it last.
std::uint32_t crc_table[256];

// Bytes of the fixed fields around the variable parts of an image.
constexpr std::size_t CFG_SIGNATURE_END = 16;      // leading bytes, cfg_len, signature
constexpr std::size_t CFG_FIELDS_AFTER_TABLE = 7;  // sum, CRC, code_len
constexpr std::size_t IMAGE_FIXED_BYTES = 20;      // the above plus trailer, sum, CRC
constexpr std::size_t VERSION_END_IN_CODE = VERSION_OFFSET_IN_CODE + sizeof(FirmwareVersion);

}  // namespace

std::uint8_t sum8(const std::uint8_t* data, std::size_t length) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        sum = static_cast<std::uint8_t>(sum + data[i]);
    }
    return sum;
}

std::uint32_t reflect_bits(std::uint32_t value, int n) {
    std::uint32_t result = 0;
    for (int i = 0; i < n; ++i) {
        if (value & (std::uint32_t{1} << i)) {
            result |= std::uint32_t{1} << (n - 1 - i);
        }
    }
    return result;
}

namespace {

void fill_crc_table() {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = reflect_bits(i, 8) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            const bool out = (r & 0x80000000u) != 0;
            r <<= 1;
            if (out) {
                r ^= CRC32_POLYNOMIAL;
            }
        }
        crc_table[i] = reflect_bits(r, 32);
    }
}

}  // namespace

// Filled once, by whichever thread asks first: controllers' blocks running at
// once validate images at the same time.
void crc32_build_table() {
    static const bool filled = (fill_crc_table(), true);
    (void)filled;
}

const std::uint32_t* crc32_table() {
    return crc_table;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc = (crc >> 8) ^ crc_table[(crc ^ data[i]) & 0xFFu];
    }
    return ~crc;
}

const char* image_check_words(ImageCheck check) {
    switch (check) {
        case ImageCheck::PASSED:
            return "none";
        case ImageCheck::FILE_TOO_SHORT:
            return "signature (file too short)";
        case ImageCheck::SIGNATURE:
            return "signature";
        case ImageCheck::CFG_LEN_SHORT:
            return "cfg_len (shorter than the 16-byte cfg header)";
        case ImageCheck::CFG_LEN_PAST_END:
            return "cfg_len (points past the end of the file)";
        case ImageCheck::CFG_SUM:
            return "cfg table checksum";
        case ImageCheck::CFG_CRC:
            return "cfg table CRC";
        case ImageCheck::CODE_LEN_PAST_END:
            return "code_len (points past the end of the file)";
        case ImageCheck::TRAILER:
            return "trailer";
        case ImageCheck::CODE_SUM:
            return "code body checksum";
        case ImageCheck::CODE_CRC:
            return "code body CRC";
        case ImageCheck::VERSION:
            return "version (code body shorter than 134 bytes)";
        case ImageCheck::IMAGE_SIZE:
            return "image size (larger than a 64 KiB flash section)";
        case ImageCheck::FILE_SIZE:
            return "file size (larger than the largest flash part)";
        case ImageCheck::REBUILT_SIZE:
            return "rebuilt image (larger than a 64 KiB flash section with the settings' IDs)";
    }
    return "unknown";
}

ImageCheck check_image(const std::uint8_t* image, std::size_t buffer_length) {
    // 1: the signature. Too short a buffer fails here too, silently.
    if (image == nullptr || buffer_length < CFG_SIGNATURE_END) {
        return ImageCheck::FILE_TOO_SHORT;
    }
    if (std::memcmp(image + 6, CFG_SIGNATURE, sizeof CFG_SIGNATURE) != 0) {
        return ImageCheck::SIGNATURE;
    }
    // A cfg_len whose sum, CRC or code_len field lies past the buffer fails
    // before any line is printed, and so does one that ends the cfg table
    // inside its own 16-byte header: records appended there by the rebuild
    // would overwrite the signature and cfg_len, giving an invalid image.
    const std::size_t cfg_len = load_le16(image + 4);
    if (cfg_len < CFG_SIGNATURE_END) {
        return ImageCheck::CFG_LEN_SHORT;
    }
    if (cfg_len + CFG_FIELDS_AFTER_TABLE > buffer_length) {
        return ImageCheck::CFG_LEN_PAST_END;
    }
    // 2: cfg table checksum.
    const std::uint8_t cfg_sum = sum8(image, cfg_len);
    if (verbose()) {
        console_print("\ntcs %x %x\n", cfg_sum, image[cfg_len]);
    }
    if (cfg_sum != image[cfg_len]) {
        return ImageCheck::CFG_SUM;
    }
    // 3: cfg table CRC.
    crc32_build_table();
    const std::uint32_t cfg_crc = crc32(image, cfg_len);
    const std::uint32_t cfg_crc_stored = load_le32(image + cfg_len + 1);
    if (verbose()) {
        console_print("tcrc %08x %08x\n", cfg_crc, cfg_crc_stored);
    }
    if (cfg_crc != cfg_crc_stored) {
        return ImageCheck::CFG_CRC;
    }
    // 4: the trailer, after making sure the whole image lies in the buffer; a
    // code_len that runs past it fails like a wrong trailer.
    const std::size_t code_len = load_le16(image + cfg_len + 5);
    if (cfg_len + code_len + IMAGE_FIXED_BYTES > buffer_length) {
        return ImageCheck::CODE_LEN_PAST_END;
    }
    const std::uint8_t* code = image + cfg_len + 7;
    const std::uint8_t* trailer = code + code_len;
    if (load_le32(trailer) != load_le32(reinterpret_cast<const std::uint8_t*>(CODE_TRAILER)) ||
        load_le32(trailer + 4) !=
            load_le32(reinterpret_cast<const std::uint8_t*>(CODE_TRAILER) + 4)) {
        return ImageCheck::TRAILER;
    }
    // 5: code body checksum.
    const std::uint8_t code_sum = sum8(code, code_len);
    if (verbose()) {
        console_print("ccs %x %x\n", code_sum, trailer[8]);
    }
    if (code_sum != trailer[8]) {
        return ImageCheck::CODE_SUM;
    }
    // 6: code body CRC.
    crc32_build_table();
    const std::uint32_t code_crc = crc32(code, code_len);
    const std::uint32_t code_crc_stored = load_le32(trailer + 9);
    if (verbose()) {
        console_print("ccrc %08x %08x\n", code_crc, code_crc_stored);
    }
    if (code_crc != code_crc_stored) {
        return ImageCheck::CODE_CRC;
    }
    return ImageCheck::PASSED;
}

StatusCode validate_image(const std::uint8_t* image, std::size_t buffer_length) {
    return check_image(image, buffer_length) == ImageCheck::PASSED ? STATUS_OK
                                                                   : ERR_INVALID_PARAMETER;
}

std::size_t image_size(const std::uint8_t* image) {
    const std::size_t cfg_len = load_le16(image + 4);
    return cfg_len + load_le16(image + cfg_len + 5) + IMAGE_FIXED_BYTES;
}

ImageCheck check_image_version(const std::uint8_t* image, std::size_t buffer_length,
                               FirmwareVersion& version) {
    const ImageCheck check = check_image(image, buffer_length);
    if (check != ImageCheck::PASSED) {
        return check;
    }
    // The version must come from the code body itself, never from the trailer
    // or from whatever follows a short body.
    const std::size_t cfg_len = load_le16(image + 4);
    const std::size_t code_len = load_le16(image + cfg_len + 5);
    if (code_len < VERSION_END_IN_CODE) {
        return ImageCheck::VERSION;
    }
    // No flash section can hold a longer image: programmed, it would be cut
    // off and never start.
    if (image_size(image) > IMAGE_BUFFER_SIZE) {
        return ImageCheck::IMAGE_SIZE;
    }
    std::memcpy(version.bytes, image + cfg_len + 7 + VERSION_OFFSET_IN_CODE, sizeof version.bytes);
    return ImageCheck::PASSED;
}

StatusCode image_version(const std::uint8_t* image, std::size_t buffer_length,
                         FirmwareVersion& version) {
    return check_image_version(image, buffer_length, version) == ImageCheck::PASSED
               ? STATUS_OK
               : ERR_INVALID_PARAMETER;
}

}  // namespace korvfw
