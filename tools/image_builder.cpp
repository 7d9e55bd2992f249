// SPDX-License-Identifier: Apache-2.0
#include "image_builder.h"

#include <cctype>
#include <cstring>

#include "flash/catalogue.h"
#include "image/image.h"

namespace korvimg {
namespace {

// Writes the low 16 bits of value least significant byte first, so 0x1234 becomes 0x34, 0x12;
// higher bits are dropped, which is why build_image refuses a code_size above 0xFFFF before
// storing it here.
void put_le16(std::vector<std::uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Byte i carries bits 8i to 8i+7, so 0x0000_1A2B goes out as 2B 1A 00 00.
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// One register-write record is 8 bytes: the 4-byte header, then the 32-bit value in little-endian
// order. This is the "8 per record" that max_code_size counts.
void put_record(std::vector<std::uint8_t>& out, const std::uint8_t (&header)[4],
                std::uint32_t value) {
    out.insert(out.end(), header, header + 4);
    put_le32(out, value);
}

// xorshift32: a fixed, portable sequence for the code bytes.
std::uint32_t next_random(std::uint32_t& state) {
    // A zero state stays zero under these shifts and xors, so build_image never starts from a seed
    // of 0.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Returns the value 0 to 15 of one hex digit in either case, or -1 for any other character, which
// parse_version treats as a refusal.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// Worked example: with both SVID and SSID the cfg table is 16 + 2*8 = 32 bytes, so the largest
// body is 65536 - 32 - 20 = 65484. With no records it is 65500. The 20 bytes are 7 after the cfg
// table (sum, CRC, code_len) and 13 after the code (trailer, sum, CRC).
std::size_t max_code_size(const ImageRecipe& recipe) {
    const std::size_t records = (recipe.svid ? 1 : 0) + (recipe.ssid ? 1 : 0);
    const std::size_t cfg_len = 16 + 8 * records;
    return korvfw::IMAGE_BUFFER_SIZE - cfg_len - 20;
}

// A pad_to of 0 means no padding and always passes the second check.
bool check_recipe(const ImageRecipe& recipe, std::string& error) {
    const std::size_t largest = max_code_size(recipe);
    const std::size_t records = (recipe.svid ? 1 : 0) + (recipe.ssid ? 1 : 0);
    if (recipe.code_size < MIN_CODE_SIZE || recipe.code_size > largest) {
        error = "--code-size " + std::to_string(recipe.code_size) +
                " is out of range: it must be " + std::to_string(MIN_CODE_SIZE) + " to " +
                std::to_string(largest) +
                (recipe.code_size < MIN_CODE_SIZE
                     ? " bytes, since the version sits at code offsets 128 to 133"
                     : " bytes, since the image (the code body, a cfg table of " +
                           std::to_string(16 + 8 * records) +
                           " bytes and 20 more) must fit a 65536-byte flash section");
        return false;
    }
    if (recipe.pad_to > korvfw::LARGEST_FLASH_PART_BYTES) {
        error = "--pad-to " + std::to_string(recipe.pad_to) + " is out of range: korvfw /U " +
                "refuses a file larger than the largest flash part, " +
                std::to_string(korvfw::LARGEST_FLASH_PART_BYTES) + " bytes";
        return false;
    }
    return true;
}

bool build_image(const ImageRecipe& recipe, std::vector<std::uint8_t>& out, std::string& error) {
    out.clear();
    // This is looser than check_recipe: any body that fits the 16-bit code_len field is built,
    // even when no flash section could hold it.
    if (recipe.code_size < MIN_CODE_SIZE || recipe.code_size > MAX_FIELD_VALUE) {
        error = "code size must be 134 to 65535 bytes";
        return false;
    }
    // Leading bytes, cfg_len (filled below), signature, then the records.
    out.assign(4, 0);
    // A placeholder for cfg_len at offsets 4 and 5. The 10-byte signature then fills offsets 6 to
    // 15, which completes the 16-byte header.
    put_le16(out, 0);
    out.insert(out.end(), korvfw::CFG_SIGNATURE, korvfw::CFG_SIGNATURE + 10);
    if (recipe.svid)
        put_record(out, SVID_RECORD_HEADER, *recipe.svid);
    if (recipe.ssid)
        put_record(out, SSID_RECORD_HEADER, *recipe.ssid);
    // The cfg table ends after the last record: 16, 24 or 32 bytes.
    const std::size_t cfg_len = out.size();
    // cfg_len must be patched in before the sum and CRC below, because both cover these two bytes.
    out[4] = static_cast<std::uint8_t>(cfg_len);
    out[5] = static_cast<std::uint8_t>(cfg_len >> 8);

    // The cfg sum, then the CRC at cfg_len+1 and code_len at cfg_len+5. This is the layout
    // describe_image reads back.
    out.push_back(korvfw::sum8(out.data(), cfg_len));
    korvfw::crc32_build_table();
    put_le32(out, korvfw::crc32(out.data(), cfg_len));
    put_le16(out, recipe.code_size);

    const std::size_t code_start = out.size();
    // A seed of 0 is swapped for a fixed nonzero value, since xorshift would otherwise give
    // all-zero code.
    std::uint32_t state = recipe.seed != 0 ? recipe.seed : 0x9E3779B9u;
    for (std::size_t i = 0; i < recipe.code_size; ++i) {
        out.push_back(static_cast<std::uint8_t>(next_random(state) >> 24));
    }
    // The version overwrites random bytes at code offsets 128 to 133. It is copied before the code
    // sum and CRC are computed so that both cover it. MIN_CODE_SIZE guarantees the range lies
    // inside the body.
    std::memcpy(out.data() + code_start + korvfw::VERSION_OFFSET_IN_CODE, recipe.version.bytes,
                sizeof recipe.version.bytes);
    const std::uint8_t code_sum = korvfw::sum8(out.data() + code_start, recipe.code_size);
    korvfw::crc32_build_table();
    const std::uint32_t code_crc = korvfw::crc32(out.data() + code_start, recipe.code_size);
    out.insert(out.end(), korvfw::CODE_TRAILER, korvfw::CODE_TRAILER + 8);
    out.push_back(code_sum);
    put_le32(out, code_crc);

    // On refusal, out is emptied as well, so the caller never gets a partial image.
    if (recipe.pad_to != 0 && recipe.pad_to < out.size()) {
        error = "the image needs " + std::to_string(out.size()) +
                " bytes, more than the padded size " + std::to_string(recipe.pad_to);
        out.clear();
        return false;
    }
    if (recipe.pad_to > out.size()) {
        out.resize(recipe.pad_to, recipe.pad_byte);
    }
    return true;
}

// Worked example: "120516_00_01_04" loses its underscores to "120516000104", and that becomes the
// bytes 12 05 16 00 01 04.
bool parse_version(const std::string& text, korvfw::FirmwareVersion& version) {
    std::string digits;
    for (char c : text) {
        if (c != '_')
            digits.push_back(c);
    }
    // Underscores only where the printed form puts them, or none at all.
    const bool printed_form =
        text.size() == 15 && text[6] == '_' && text[9] == '_' && text[12] == '_';
    // Twelve digits are needed. If any underscore was removed, the text must be exactly the
    // 15-character printed form, so "1205_16000104" is refused.
    if (digits.size() != 12 || (digits.size() != text.size() && !printed_form)) {
        return false;
    }
    // Parsing goes into a local so that version is left untouched on any failure.
    korvfw::FirmwareVersion parsed{};
    for (int i = 0; i < 6; ++i) {
        const int high = hex_digit(digits[2 * i]);
        const int low = hex_digit(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        parsed.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    version = parsed;
    return true;
}

}  // namespace korvimg
