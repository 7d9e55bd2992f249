// SPDX-License-Identifier: Apache-2.0
// The korvfw.cfg reader over arbitrary file contents: load_config reads the
// input as korvfw.cfg from a private folder. Beyond memory safety it checks
// that only the five keys' values and flags and the section state change,
// that the overrides follow the keys, and that flags are never cleared.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "config/config.h"
#include "config/config_internal.h"
#include "fuzz_support.h"

namespace {

using namespace korvfw;

struct Tables {
    ConfigKey keys[CONFIG_KEY_COUNT];
    RegisterOverride overrides[REGISTER_OVERRIDE_COUNT];
};

Tables snapshot() {
    Tables t;
    std::memcpy(t.keys, config_keys, sizeof t.keys);
    std::memcpy(t.overrides, register_overrides, sizeof t.overrides);
    return t;
}

Tables initial;

void write_config(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen("korvfw.cfg", "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);
}

// What holds after any load, whatever the file held.
void check_tables(const Tables& t) {
    for (int i = 0; i < CONFIG_KEY_COUNT; ++i) {
        FUZZ_CHECK(t.keys[i].name == initial.keys[i].name);
        FUZZ_CHECK((t.keys[i].flags & ~CONFIG_FLAG_PRESENT) == 0);
        // A key never read keeps its initial value.
        FUZZ_CHECK(t.keys[i].flags != 0 || t.keys[i].value == initial.keys[i].value);
    }
    for (int i = 0; i < REGISTER_OVERRIDE_COUNT; ++i) {
        const RegisterOverride& o = t.overrides[i];
        FUZZ_CHECK(o.name == initial.overrides[i].name);
        FUZZ_CHECK(std::memcmp(o.header, initial.overrides[i].header, sizeof o.header) == 0);
        FUZZ_CHECK((o.flags & ~OVERRIDE_FLAG_SET) == 0);
        // SVID and SSID are the first two keys: each override mirrors its key.
        const ConfigKey& key = t.keys[i];
        FUZZ_CHECK(std::strcmp(key.name, o.name) == 0);
        if (key.flags & CONFIG_FLAG_PRESENT) {
            FUZZ_CHECK(o.flags == OVERRIDE_FLAG_SET && o.value == key.value);
        } else {
            FUZZ_CHECK(o.flags == 0 && o.value == initial.overrides[i].value);
        }
    }
    FUZZ_CHECK(section_state == OUTSIDE_SECTION || section_state == IN_CUSTOMER_SECTION);
    FUZZ_CHECK(config_svid() == static_cast<std::uint16_t>(t.overrides[0].value));
    FUZZ_CHECK(config_ssid() == static_cast<std::uint16_t>(t.overrides[1].value));
    FUZZ_CHECK(config_new_file() == (t.keys[2].value != 0 ? 1 : 0));
}

bool any_flag(const Tables& t) {
    for (const ConfigKey& key : t.keys) {
        if (key.flags != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_console();
    fuzz::enter_private_folder("korvfw-fuzz-config");
    config_reset();
    initial = snapshot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_config(data, size);
    config_reset();
    FUZZ_CHECK(load_config() == 1);
    const Tables first = snapshot();
    check_tables(first);

    // A setting needs a customer section and an "=": without "[Cust" or "=" in
    // the raw bytes nothing can be set.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find("[Cust") == std::string_view::npos || text.find('=') == std::string_view::npos) {
        FUZZ_CHECK(!any_flag(first));
    }

    // A second read, with the section state carried over, only raises flags.
    FUZZ_CHECK(load_config() == 1);
    const Tables second = snapshot();
    check_tables(second);
    for (int i = 0; i < CONFIG_KEY_COUNT; ++i) {
        FUZZ_CHECK((second.keys[i].flags & first.keys[i].flags) == first.keys[i].flags);
    }
    return 0;
}
