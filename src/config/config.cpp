// SPDX-License-Identifier: Apache-2.0
#include "config/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/console.h"
#include "base/run_record.h"
#include "base/verbose.h"
#include "config/config_internal.h"
#include "platform/open_file.h"

namespace korvfw {

namespace {

constexpr std::uint32_t DEFAULT_SVID = 0x5E2B;
constexpr std::uint32_t DEFAULT_SSID = 0x7C30;

constexpr ConfigKey INITIAL_CONFIG_KEYS[CONFIG_KEY_COUNT] = {
    {"SVID", 0, 0},       {"SSID", 0, 0},       {"NEWFILE", 0, 0},
    {"FWVERSION1", 0, 0}, {"FWVERSION2", 0, 0}, {"SEQUENTIAL", 0, 0},
};

constexpr RegisterOverride INITIAL_REGISTER_OVERRIDES[REGISTER_OVERRIDE_COUNT] = {
    {"SVID", {0xCC, 0x02, 0x90, 0xF3}, DEFAULT_SVID, 0},
    {"SSID", {0xCC, 0x02, 0x92, 0xF3}, DEFAULT_SSID, 0},
};

// Only a regular file (or a link to one) counts as openable: a folder, a
// pipe or a device under this name would fail or never end when read. The
// type is checked on what was opened, so nothing swapped in at the name
// between a check and the open can make the run wait.
std::FILE* open_config_file(const char* path, std::string& error) {
    std::uint64_t size = 0;
    const int fd = open_regular_file(path, size, error);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        error = std::strerror(errno);
        ::close(fd);
    }
    return file;
}

}  // namespace

SectionState section_state = OUTSIDE_SECTION;

ConfigKey config_keys[CONFIG_KEY_COUNT] = {
    INITIAL_CONFIG_KEYS[0], INITIAL_CONFIG_KEYS[1], INITIAL_CONFIG_KEYS[2],
    INITIAL_CONFIG_KEYS[3], INITIAL_CONFIG_KEYS[4], INITIAL_CONFIG_KEYS[5],
};

RegisterOverride register_overrides[REGISTER_OVERRIDE_COUNT] = {
    INITIAL_REGISTER_OVERRIDES[0],
    INITIAL_REGISTER_OVERRIDES[1],
};

namespace {

// The run record's view of the reading: whether the file was found and the
// settings taken from it.
void record_config(bool found) {
    RunRecord* record = run_record();
    if (record == nullptr) {
        return;
    }
    const std::lock_guard guard(record->lock);
    record->config_read = true;
    record->config_found = found;
    record->config_values.clear();
    for (const ConfigKey& key : config_keys) {
        if (key.flags & CONFIG_FLAG_PRESENT) {
            record->config_values.emplace_back(key.name, key.value);
        }
    }
}

int read_config(const char* path, bool quiet) {
    // What the file's reading ignores goes to standard error, after the file
    // is read: the tables and standard output are as if nobody looked.
    ConfigNotes notes(path, quiet);
    std::string error;
    std::FILE* file = open_config_file(path, error);
    if (file == nullptr) {
        if (verbose() && !quiet) {
            console_print("Fail to open korvfw.cfg\n");
        }
        // Another name is korvimg's, which says itself what it could not open.
        if (std::strcmp(path, CONFIG_FILE_NAME) == 0) {
            notes.not_opened(error);
        }
        record_config(false);
        return 0;
    }
    {
        TextFile text(file);
        char line[CONFIG_LINE_BUFFER_SIZE];
        while (text.read_line(line)) {
            const SectionState before = section_state;
            if (section_state == OUTSIDE_SECTION) {
                scan_for_section(line, 0);
            } else {
                parse_setting_line(line, 0);
            }
            notes.after_piece(line, text.last_length(), before, section_state);
        }
        apply_overrides();
        record_config(true);
        notes.finish(text);
    }  // the file is closed here
    return 1;
}

}  // namespace

int load_config() {
    return read_config(CONFIG_FILE_NAME, false);
}

int load_config_quietly() {
    return read_config(CONFIG_FILE_NAME, true);
}

int load_config_from(const char* path) {
    return read_config(path, false);
}

std::uint16_t config_svid() {
    return static_cast<std::uint16_t>(register_overrides[0].value);
}

std::uint16_t config_ssid() {
    return static_cast<std::uint16_t>(register_overrides[1].value);
}

int config_new_file() {
    return config_keys[2].value != 0 ? 1 : 0;
}

void config_target_version(FirmwareVersion& out) {
    const std::uint32_t high = config_keys[3].value;
    const std::uint32_t low = config_keys[4].value;
    out = FirmwareVersion{};
    out.bytes[0] = static_cast<std::uint8_t>(high >> 16);
    out.bytes[1] = static_cast<std::uint8_t>(high >> 8);
    out.bytes[2] = static_cast<std::uint8_t>(high);
    out.bytes[3] = static_cast<std::uint8_t>(low >> 16);
    out.bytes[4] = static_cast<std::uint8_t>(low >> 8);
    out.bytes[5] = static_cast<std::uint8_t>(low);
}

int config_sequential() {
    return config_keys[5].value != 0 ? 1 : 0;
}

void config_reset() {
    for (int i = 0; i < CONFIG_KEY_COUNT; ++i) {
        config_keys[i] = INITIAL_CONFIG_KEYS[i];
    }
    for (int i = 0; i < REGISTER_OVERRIDE_COUNT; ++i) {
        register_overrides[i] = INITIAL_REGISTER_OVERRIDES[i];
    }
    section_state = OUTSIDE_SECTION;
}

}  // namespace korvfw
