// SPDX-License-Identifier: Apache-2.0
#include "image/rebuild.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "base/bytes.h"
#include "base/console.h"
#include "base/note.h"
#include "base/types.h"
#include "base/verbose.h"
#include "image/image.h"
#include "platform/replace_file.h"

namespace korvfw {

namespace {

// After a failed save: a korvfw.new of an earlier run, holding another image
// and maybe other IDs, must not be taken for this run's. It is removed when it
// is what a save may replace, a regular file of this user; anything else at
// the name is left alone. Says on standard error what happened.
void drop_stale_new_image(const std::string& why) {
    struct stat info {};
    // lstat looks at a link at the name itself, not its target. When lstat fails there is no
    // earlier file to deal with, so only the write failure is reported.
    if (::lstat(NEW_IMAGE_FILE_NAME, &info) != 0) {
        console_note(NOTE_NEW_IMAGE_NOT_WRITTEN, "%s could not be written (%s)\n",
                     NEW_IMAGE_FILE_NAME, why.c_str());
        return;
    }
    // Only a regular file owned by the effective user is removed. A link, a directory, or another
    // user's file falls through to the last note untouched.
    if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        if (::unlink(NEW_IMAGE_FILE_NAME) == 0) {
            console_note(NOTE_NEW_IMAGE_NOT_WRITTEN,
                         "%s could not be written (%s); the %s of an earlier run was removed\n",
                         NEW_IMAGE_FILE_NAME, why.c_str(), NEW_IMAGE_FILE_NAME);
            return;
        }
        // errno is copied right after unlink, before console_note runs.
        const std::string unlink_error = std::strerror(errno);
        console_note(
            NOTE_NEW_IMAGE_NOT_WRITTEN,
            "%s could not be written (%s), and the %s of an earlier run could not be removed "
            "(%s): it does not hold this run's image\n",
            NEW_IMAGE_FILE_NAME, why.c_str(), NEW_IMAGE_FILE_NAME, unlink_error.c_str());
        return;
    }
    console_note(
        NOTE_NEW_IMAGE_NOT_WRITTEN,
        "%s could not be written (%s); the %s already there is not a regular file of this user "
        "and was left alone: it does not hold this run's image\n",
        NEW_IMAGE_FILE_NAME, why.c_str(), NEW_IMAGE_FILE_NAME);
}

}  // namespace

StatusCode save_new_image(const std::uint8_t* buffer) {
    std::string error;
    // On failure replace_file fills error, which becomes the reason in the note printed by
    // drop_stale_new_image.
    if (replace_file(NEW_IMAGE_FILE_NAME, buffer, IMAGE_BUFFER_SIZE, error)) {
        return STATUS_OK;
    }
    if (verbose()) {
        console_print("Fail to open korvfw.new\n");
    }
    drop_stale_new_image(error);
    // Every save failure is reported as ERR_FILE_NOT_FOUND, whatever its cause.
    return ERR_FILE_NOT_FOUND;
}

std::unique_ptr<std::uint8_t[]> rebuild_image_with(const std::uint8_t* source,
                                                   std::size_t source_length,
                                                   const RegisterOverride* overrides, int count,
                                                   bool save_new_file, StatusCode* why) {
    auto result = [why](StatusCode status) {
        if (why != nullptr) {
            *why = status;
        }
    };
    // Set overrides are counted first, because the rebuilt size depends on how many records will
    // be appended.
    std::size_t set_count = 0;
    for (int i = 0; i < count; ++i) {
        if (overrides[i].flags & OVERRIDE_FLAG_SET) {
            ++set_count;
        }
    }
    // The source image must lie within its buffer, and its rebuilt form within
    // IMAGE_BUFFER_SIZE; otherwise the caller keeps the source unchanged.
    bool fits = source != nullptr && source_length >= 6;
    std::size_t cfg_len = 0;
    std::size_t code_len = 0;
    if (fits) {
        cfg_len = load_le16(source + 4);
        fits = cfg_len + 7 <= source_length;
    }
    if (fits) {
        code_len = load_le16(source + cfg_len + 5);
        // Both the source image and its rebuilt form must fit. For example, cfg_len 64, code_len
        // 1000 and two set overrides give a rebuilt size of 64 + 16 + 1000 + 20 = 1100, which must
        // not exceed IMAGE_BUFFER_SIZE.
        fits =
            cfg_len + code_len + 20 <= source_length &&
            cfg_len + REGISTER_WRITE_RECORD_SIZE * set_count + code_len + 20 <= IMAGE_BUFFER_SIZE;
    }
    if (!fits) {
        if (verbose()) {
            console_print("Image too large to rebuild\n");
        }
        result(ERR_INVALID_PARAMETER);
        return nullptr;
    }

    // The nothrow form turns an allocation failure into a null pointer, which is reported as
    // ERR_NO_MEMORY.
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[IMAGE_BUFFER_SIZE]);
    if (!buffer) {
        if (verbose()) {
            console_print("Fail to alloc memory\n");
        }
        result(ERR_NO_MEMORY);
        return nullptr;
    }
    std::uint8_t* out = buffer.get();
    // Zero-filled first, so every byte after the rebuilt image is zero.
    std::memset(out, 0, IMAGE_BUFFER_SIZE);
    // The existing cfg table, header and records alike, is kept whole; the new records are
    // appended after it.
    std::memcpy(out, source, cfg_len);

    std::size_t p = cfg_len;
    for (int i = 0; i < count; ++i) {
        if (overrides[i].flags & OVERRIDE_FLAG_SET) {
            std::memcpy(out + p, overrides[i].header, 4);
            store_le32(out + p + 4, overrides[i].value);
            p += REGISTER_WRITE_RECORD_SIZE;
        }
    }
    // The new cfg_len is written before the checksum and CRC, so both cover it. For example,
    // cfg_len 64 with two set overrides becomes 80.
    store_le16(out + 4, p);

    const std::uint8_t cfg_sum = sum8(out, p);
    // Sum at cfg_len and CRC at cfg_len + 1 follow the same layout that check_image reads.
    out[p] = cfg_sum;
    crc32_build_table();
    const std::uint32_t cfg_crc = crc32(out, p);
    store_le32(out + p + 1, cfg_crc);
    if (verbose()) {
        console_print("cfg table checksum %x CRC %lx\n", cfg_sum,
                      static_cast<unsigned long>(cfg_crc));
    }

    // The code_len field is copied unchanged from the source.
    std::memcpy(out + p + 5, source + cfg_len + 5, 2);
    std::uint8_t* code = out + p + 7;
    std::memcpy(code, source + cfg_len + 7, code_len);
    const std::uint8_t code_sum = sum8(code, code_len);
    crc32_build_table();
    const std::uint32_t code_crc = crc32(code, code_len);
    // The trailer goes right after the body, then the sum at +8 and the CRC at +9 to +12. Together
    // with the 7 bytes after the cfg table, these make up the 20 fixed bytes.
    std::memcpy(code + code_len, CODE_TRAILER, sizeof CODE_TRAILER);
    code[code_len + 8] = code_sum;
    store_le32(code + code_len + 9, code_crc);
    if (verbose()) {
        console_print("code body checksum %x CRC %lx\n", code_sum,
                      static_cast<unsigned long>(code_crc));
    }

    if (save_new_file) {
        // The save's status is not checked; the buffer is returned whether or not the save
        // succeeded.
        save_new_image(out);
    }
    result(STATUS_OK);
    return buffer;
}

}  // namespace korvfw
