#include "image/rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/bytes.h"
#include "base/console.h"
#include "base/types.h"
#include "base/verbose.h"
#include "image/image.h"

namespace korvfw {
namespace {

bool write_all(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

StatusCode save_new_image(const std::uint8_t* buffer) {
    // mkostemp opens with O_CREAT|O_EXCL: it never follows a link or reuses a file.
    char temp_name[] = "./korvfw.new.XXXXXX";
    const int fd = ::mkostemp(temp_name, O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        // mkostemp creates the file 0600; give it the mode an ordinary create would.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ok = ::fchmod(fd, 0666 & ~mask) == 0 && write_all(fd, buffer, IMAGE_BUFFER_SIZE) &&
             ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        // rename replaces whatever sits at the name, a link included, never its target.
        ok = ok && std::rename(temp_name, NEW_IMAGE_FILE_NAME) == 0;
        if (!ok) {
            ::unlink(temp_name);
        }
    }
    if (!ok) {
        if (verbose()) {
            console_print("Fail to open korvfw.new\n");
        }
        return ERR_FILE_NOT_FOUND;
    }
    return STATUS_OK;
}

std::unique_ptr<std::uint8_t[]> rebuild_image_with(const std::uint8_t* source,
                                                   std::size_t source_length,
                                                   const RegisterOverride* overrides, int count,
                                                   bool save_new_file) {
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
        fits =
            cfg_len + code_len + 20 <= source_length &&
            cfg_len + REGISTER_WRITE_RECORD_SIZE * set_count + code_len + 20 <= IMAGE_BUFFER_SIZE;
    }
    if (!fits) {
        if (verbose()) {
            console_print("Image too large to rebuild\n");
        }
        return nullptr;
    }

    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[IMAGE_BUFFER_SIZE]);
    if (!buffer) {
        if (verbose()) {
            console_print("Fail to alloc memory\n");
        }
        return nullptr;
    }
    std::uint8_t* out = buffer.get();
    std::memset(out, 0, IMAGE_BUFFER_SIZE);
    std::memcpy(out, source, cfg_len);

    std::size_t p = cfg_len;
    for (int i = 0; i < count; ++i) {
        if (overrides[i].flags & OVERRIDE_FLAG_SET) {
            std::memcpy(out + p, overrides[i].header, 4);
            store_le32(out + p + 4, overrides[i].value);
            p += REGISTER_WRITE_RECORD_SIZE;
        }
    }
    store_le16(out + 4, p);

    const std::uint8_t cfg_sum = sum8(out, p);
    out[p] = cfg_sum;
    crc32_build_table();
    const std::uint32_t cfg_crc = crc32(out, p);
    store_le32(out + p + 1, cfg_crc);
    if (verbose()) {
        console_print("cfg table checksum %x CRC %lx\n", cfg_sum,
                      static_cast<unsigned long>(cfg_crc));
    }

    std::memcpy(out + p + 5, source + cfg_len + 5, 2);
    std::uint8_t* code = out + p + 7;
    std::memcpy(code, source + cfg_len + 7, code_len);
    const std::uint8_t code_sum = sum8(code, code_len);
    crc32_build_table();
    const std::uint32_t code_crc = crc32(code, code_len);
    std::memcpy(code + code_len, CODE_TRAILER, sizeof CODE_TRAILER);
    code[code_len + 8] = code_sum;
    store_le32(code + code_len + 9, code_crc);
    if (verbose()) {
        console_print("code body checksum %x CRC %lx\n", code_sum,
                      static_cast<unsigned long>(code_crc));
    }

    if (save_new_file) {
        save_new_image(out);
    }
    return buffer;
}

}  // namespace korvfw
