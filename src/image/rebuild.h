// SPDX-License-Identifier: Apache-2.0
// The rebuild of an accepted image with the customer's register overrides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/status.h"
#include "config/config.h"

namespace korvfw {

inline constexpr std::size_t REGISTER_WRITE_RECORD_SIZE = 8;
inline constexpr char NEW_IMAGE_FILE_NAME[] = "korvfw.new";

// Builds a fresh IMAGE_BUFFER_SIZE buffer holding the source image with one
// register-write record per set override appended to its cfg table, fresh
// checksums and CRCs, and zeros after it. Returns nullptr when the buffer
// cannot be allocated (why: ERR_NO_MEMORY) or when the source image runs past
// source_length or would not fit the buffer once rebuilt (why:
// ERR_INVALID_PARAMETER, after the verbose line "Image too large to
// rebuild"); why, when given, is STATUS_OK on success. With save_new_file,
// the buffer is also saved as "korvfw.new" (see save_new_image); a failed
// save still returns the buffer.
std::unique_ptr<std::uint8_t[]> rebuild_image_with(const std::uint8_t* source,
                                                   std::size_t source_length,
                                                   const RegisterOverride* overrides, int count,
                                                   bool save_new_file, StatusCode* why = nullptr);

// rebuild_image_with over the settings tables: register_overrides, and
// config_new_file() == 1.
std::unique_ptr<std::uint8_t[]> rebuild_image(const std::uint8_t* source, std::size_t source_length,
                                              StatusCode* why = nullptr);

// The subsystem IDs an image sets: the register-write records that end its
// cfg table, after its 16-byte header. The controller applies them in order,
// so the last record of each kind is the one that holds.
struct ImageIdRecords {
    std::size_t first = 0;  // offset of the first record; cfg_len when there is none
    bool has_svid = false;
    std::uint32_t svid = 0;
    bool has_ssid = false;
    std::uint32_t ssid = 0;
};

// The records of an image whose first cfg_len bytes lie in its buffer.
ImageIdRecords image_id_records(const std::uint8_t* image, std::size_t cfg_len);

// Writes all IMAGE_BUFFER_SIZE bytes to "korvfw.new" in the current folder
// through a fresh temporary file renamed over it, so a link or file planted at
// that name is replaced, never written through, and no half-written file is
// ever left. STATUS_OK or ERR_FILE_NOT_FOUND; on failure prints "Fail to open
// korvfw.new\n" when verbose, removes a korvfw.new of an earlier run when it
// is a regular file of this user, and says so on standard error.
StatusCode save_new_image(const std::uint8_t* buffer);

}  // namespace korvfw
