// SPDX-License-Identifier: Apache-2.0
// Test images built independently of the code under test: zlib's CRC-32 and a
// plain byte sum, straight from the layout.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

namespace korvfw::testing {

using Bytes = std::vector<std::uint8_t>;

// zlib's CRC-32 seeded with 0, so the result is the plain CRC of exactly these bytes; an empty
// range gives 0.
inline std::uint32_t oracle_crc(const std::uint8_t* data, std::size_t length) {
    return static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(length)));
}

// Sums in an unsigned int and keeps the low byte, the sum modulo 256: bytes FF 02 add to 0x101 and
// give 0x01.
inline std::uint8_t oracle_sum(const std::uint8_t* data, std::size_t length) {
    return static_cast<std::uint8_t>(std::accumulate(data, data + length, 0u));
}

// Writes the low `size` bytes of value, least significant first; 0x1234 with size 2 gives 34 12,
// and any higher bytes are dropped.
inline void append_le(Bytes& out, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// lead (4 bytes), cfg_len, "KORVL_RCFG", records | sum, CRC, code_len, code,
// "KORVL_FW", sum, CRC.
inline Bytes oracle_image(const Bytes& records, const Bytes& code,
                          std::array<std::uint8_t, 4> lead = {}) {
    Bytes out(lead.begin(), lead.end());
    // cfg_len counts the 4 lead bytes, the 2-byte length field and the 10-byte tag as well as the
    // records, so the cfg sum and CRC below also cover the lead; 12 record bytes give 28.
    const std::size_t cfg_len = 16 + records.size();
    append_le(out, static_cast<std::uint32_t>(cfg_len), 2);
    for (char c : std::string("KORVL_RCFG"))
        out.push_back(static_cast<std::uint8_t>(c));
    out.insert(out.end(), records.begin(), records.end());
    out.push_back(oracle_sum(out.data(), cfg_len));
    append_le(out, oracle_crc(out.data(), cfg_len), 4);
    append_le(out, static_cast<std::uint32_t>(code.size()), 2);
    out.insert(out.end(), code.begin(), code.end());
    for (char c : std::string("KORVL_FW"))
        out.push_back(static_cast<std::uint8_t>(c));
    // The code sum and CRC cover the body alone, not its length field or tag.
    out.push_back(oracle_sum(code.data(), code.size()));
    append_le(out, oracle_crc(code.data(), code.size()), 4);
    return out;
}

// A code body of n bytes whose bytes 128 to 133 are 12 05 16 00 01 04.
inline Bytes sample_code(std::size_t n, std::uint8_t seed = 7) {
    Bytes code(n);
    for (std::size_t i = 0; i < n; ++i)
        code[i] = static_cast<std::uint8_t>(seed + i * 37 + i / 7);
    const std::uint8_t version[6] = {0x12, 0x05, 0x16, 0x00, 0x01, 0x04};
    // Bodies shorter than 134 bytes get only the version bytes that fit, and none at 128 bytes or
    // fewer.
    for (std::size_t i = 0; i < 6 && 128 + i < n; ++i)
        code[128 + i] = version[i];
    return code;
}

// One 8-byte record: CC 02, the register, F3, then the value little-endian; record(0x90, 0x1A2B)
// is CC 02 90 F3 2B 1A 00 00.
inline Bytes record(std::uint8_t reg, std::uint32_t value) {
    Bytes out = {0xCC, 0x02, reg, 0xF3};
    append_le(out, value, 4);
    return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs the test inside a fresh temporary folder and goes back afterwards.
class TempFolder {
  public:
    TempFolder() {
        previous_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "korvfw-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path_ = pattern;
        std::filesystem::current_path(path_);
    }
    ~TempFolder() {
        // Leaves the folder before removing it, so the process never stands in a deleted
        // directory.
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(path_);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

}  // namespace korvfw::testing
