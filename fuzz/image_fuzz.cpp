// SPDX-License-Identifier: Apache-2.0
// Image validation and the rebuild over arbitrary bytes, the buffer length
// being the input size. An image that validates is rebuilt with each set of
// overrides; every rebuilt buffer must validate, carry the same version and
// code body, and hold the records and nothing but zeros after the image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/verbose.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "image/image.h"
#include "image/rebuild.h"

namespace {

using namespace korvfw;

std::size_t le16(const std::uint8_t* p) {
    return static_cast<std::size_t>(p[0]) | static_cast<std::size_t>(p[1]) << 8;
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}

// Overrides with the set flag for each bit of mask (SVID bit 0, SSID bit 1).
void make_overrides(unsigned mask, std::uint32_t seed, RegisterOverride (&out)[2]) {
    config_reset();
    for (int i = 0; i < REGISTER_OVERRIDE_COUNT; ++i) {
        out[i] = register_overrides[i];
        if (mask & (1u << i)) {
            out[i].flags = OVERRIDE_FLAG_SET;
            out[i].value = seed * (2u * static_cast<std::uint32_t>(i) + 1u);
        }
    }
}

void check_rebuild(const std::uint8_t* source, std::size_t size, const FirmwareVersion& version,
                   unsigned mask) {
    RegisterOverride overrides[2];
    make_overrides(mask, static_cast<std::uint32_t>(size) ^ le32(source), overrides);
    const std::size_t records = (mask & 1u) + (mask >> 1 & 1u);
    const std::size_t cfg_len = le16(source + 4);
    const std::size_t code_len = le16(source + cfg_len + 5);
    const std::size_t new_cfg_len = cfg_len + REGISTER_WRITE_RECORD_SIZE * records;
    const std::size_t rebuilt_size = new_cfg_len + code_len + 20;

    std::unique_ptr<std::uint8_t[]> rebuilt =
        rebuild_image_with(source, size, overrides, REGISTER_OVERRIDE_COUNT, false);
    FUZZ_CHECK((rebuilt != nullptr) == (rebuilt_size <= IMAGE_BUFFER_SIZE));
    if (!rebuilt) {
        return;
    }
    const std::uint8_t* out = rebuilt.get();
    FUZZ_CHECK(validate_image(out, IMAGE_BUFFER_SIZE) == STATUS_OK);
    FUZZ_CHECK(image_size(out) == rebuilt_size);
    FirmwareVersion again{};
    FUZZ_CHECK(image_version(out, IMAGE_BUFFER_SIZE, again) == STATUS_OK && again == version);
    FUZZ_CHECK(le16(out + 4) == new_cfg_len);
    FUZZ_CHECK(std::memcmp(out, source, 4) == 0);
    FUZZ_CHECK(std::memcmp(out + 6, source + 6, cfg_len - 6) == 0);
    std::size_t p = cfg_len;
    for (int i = 0; i < REGISTER_OVERRIDE_COUNT; ++i) {
        if (overrides[i].flags & OVERRIDE_FLAG_SET) {
            FUZZ_CHECK(std::memcmp(out + p, overrides[i].header, 4) == 0);
            FUZZ_CHECK(le32(out + p + 4) == overrides[i].value);
            p += REGISTER_WRITE_RECORD_SIZE;
        }
    }
    FUZZ_CHECK(std::memcmp(out + new_cfg_len + 5, source + cfg_len + 5, code_len + 15) == 0);
    for (std::size_t i = rebuilt_size; i < IMAGE_BUFFER_SIZE; ++i) {
        FUZZ_CHECK(out[i] == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_console();
    // The rebuild is never asked to save korvfw.new, but a private folder
    // keeps any stray file away from the caller's.
    fuzz::enter_private_folder("korvfw-fuzz-image");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The verbose lines read the same fields; walk them on odd sizes.
    verbose_reset();
    if (size % 2 == 1) {
        verbose_raise();
    }
    // Copied so that the buffer ends exactly at the input's end for ASan.
    std::unique_ptr<std::uint8_t[]> source(new std::uint8_t[size == 0 ? 1 : size]);
    if (size > 0) {
        std::memcpy(source.get(), data, size);
    }
    const FirmwareVersion untouched{{0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A}};
    FirmwareVersion version = untouched;
    const StatusCode status = image_version(source.get(), size, version);
    const StatusCode valid = validate_image(source.get(), size);
    FUZZ_CHECK(status == STATUS_OK || status == ERR_INVALID_PARAMETER);
    FUZZ_CHECK(valid == STATUS_OK || valid == ERR_INVALID_PARAMETER);
    if (status != STATUS_OK) {
        FUZZ_CHECK(version == untouched);
        // Unvalidated input: the rebuild must refuse or stay in bounds; its
        // result means nothing.
        RegisterOverride overrides[2];
        make_overrides(3, 0x5A5A5A5A, overrides);
        rebuild_image_with(source.get(), size, overrides, REGISTER_OVERRIDE_COUNT, false);
        return 0;
    }
    FUZZ_CHECK(valid == STATUS_OK);
    FUZZ_CHECK(image_size(source.get()) <= size);
    for (unsigned mask = 0; mask < 4; ++mask) {
        check_rebuild(source.get(), size, version, mask);
    }
    verbose_reset();
    return 0;
}
