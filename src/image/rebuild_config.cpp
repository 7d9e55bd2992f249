// SPDX-License-Identifier: Apache-2.0
// Kept apart from the rebuild itself so that the rebuild links without the
// settings tables.
#include <algorithm>

#include "base/bytes.h"
#include "config/config.h"
#include "image/rebuild.h"

namespace korvfw {

std::unique_ptr<std::uint8_t[]> rebuild_image(const std::uint8_t* source, std::size_t source_length,
                                              StatusCode* why) {
    // The file is saved only when config_new_file() is exactly 1.
    return rebuild_image_with(source, source_length, register_overrides, REGISTER_OVERRIDE_COUNT,
                              config_new_file() == 1, why);
}

ImageIdRecords image_id_records(const std::uint8_t* image, std::size_t cfg_len) {
    // The SVID header is taken from the first override entry and the SSID header from the second.
    const std::uint8_t* const svid_header = register_overrides[0].header;
    const std::uint8_t* const ssid_header = register_overrides[1].header;
    auto is_record = [&](std::size_t at) {
        return std::equal(svid_header, svid_header + 4, image + at) ||
               std::equal(ssid_header, ssid_header + 4, image + at);
    };
    ImageIdRecords records;
    records.first = cfg_len;
    constexpr std::size_t CFG_HEADER_SIZE = 16;
    // The scan walks back from the end of the cfg table while the 8 bytes before the current start
    // open with either header, never reaching into the 16-byte header. For example, with cfg_len
    // 40 and records at 24 and 32, first ends at 24.
    while (records.first >= CFG_HEADER_SIZE + REGISTER_WRITE_RECORD_SIZE &&
           is_record(records.first - REGISTER_WRITE_RECORD_SIZE)) {
        records.first -= REGISTER_WRITE_RECORD_SIZE;
    }
    for (std::size_t at = records.first; at + REGISTER_WRITE_RECORD_SIZE <= cfg_len;
         at += REGISTER_WRITE_RECORD_SIZE) {
        const std::uint32_t value = load_le32(image + at + 4);
        if (std::equal(svid_header, svid_header + 4, image + at)) {
            records.has_svid = true;
            records.svid = value;
        } else {
            records.has_ssid = true;
            records.ssid = value;
        }
    }
    return records;
}

}  // namespace korvfw
