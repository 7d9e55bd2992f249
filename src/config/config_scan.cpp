// SPDX-License-Identifier: Apache-2.0
// The line scanners of "korvfw.cfg". Every read of the line goes through
// char_at, which yields NUL at position 256 and beyond, and each scanner stops
// at the first NUL, so nothing past the text or the buffer is ever read.
#include <cstring>

#include "config/config_internal.h"

namespace korvfw {
namespace {

char char_at(const char* line, int position) {
    return position < CONFIG_LINE_BUFFER_SIZE ? line[position] : '\0';
}

// NUL, position 256 or a "//" comment: the scanner is done with the line.
// The second slash is looked at only after a first one, so never past a NUL.
bool at_line_stop(const char* line, int position) {
    char c = char_at(line, position);
    return c == '\0' || (c == '/' && char_at(line, position + 1) == '/');
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return 0;  // any other character, the "=" included, counts as the digit 0
}

}  // namespace

void scan_for_section(const char* line, int start) {
    static constexpr char MARK[] = "[Cust";
    static constexpr int MARK_LENGTH = sizeof MARK - 1;
    if (start < 0) {
        return;
    }
    for (int i = start; !at_line_stop(line, i); ++i) {
        // Compared one character at a time: a mismatch (a NUL included) ends
        // the comparison before anything further is read.
        int matched = 0;
        while (matched < MARK_LENGTH && char_at(line, i + matched) == MARK[matched]) {
            ++matched;
        }
        if (matched == MARK_LENGTH) {
            section_state = IN_CUSTOMER_SECTION;
            return;
        }
    }
}

void parse_setting_line(const char* line, int start) {
    // Key characters beyond the 127th are dropped while the line is still
    // scanned; no key name is that long, so a cut key matches nothing.
    char key[CONFIG_KEY_BUFFER_SIZE];
    int key_length = 0;
    if (start < 0) {
        return;
    }
    for (int i = start;; ++i) {
        char c = char_at(line, i);
        if (c == '\0') {
            return;
        }
        if (c == '[') {
            section_state = OUTSIDE_SECTION;
            scan_for_section(line, i);
            return;
        }
        if (at_line_stop(line, i)) {
            return;
        }
        if (is_blank(c)) {
            continue;
        }
        if (c == '=') {
            key[key_length] = '\0';
            store_key_value(line, i, key);
            return;
        }
        if (key_length < CONFIG_KEY_BUFFER_SIZE - 1) {
            key[key_length++] = c;
        }
    }
}

void store_key_value(const char* line, int equals_position, const char* key) {
    ConfigKey* entry = find_config_key(key);
    if (entry == nullptr) {
        return;
    }
    entry->flags |= CONFIG_FLAG_PRESENT;
    parse_hex_value(line, equals_position, entry->value);
}

void parse_hex_value(const char* line, int start, std::uint32_t& value) {
    value = 0;
    if (start < 0) {
        return;
    }
    for (int i = start; !at_line_stop(line, i); ++i) {
        char c = char_at(line, i);
        if (is_blank(c) || c == '\n') {
            continue;
        }
        if (c == 'x' || c == 'X') {
            value = 0;  // a "0x" prefix, and any digits before the x, count for nothing
            continue;
        }
        value = value << 4 | static_cast<std::uint32_t>(hex_digit(c));
    }
}

ConfigKey* find_config_key(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (ConfigKey& entry : config_keys) {
        if (std::strcmp(entry.name, name) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

RegisterOverride* find_override(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (RegisterOverride& entry : register_overrides) {
        if (std::strcmp(entry.name, name) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

void apply_overrides() {
    for (const ConfigKey& key : config_keys) {
        if ((key.flags & CONFIG_FLAG_PRESENT) == 0) {
            continue;
        }
        // Only SVID and SSID have an override of the same name.
        RegisterOverride* entry = find_override(key.name);
        if (entry != nullptr) {
            entry->value = key.value;
            entry->flags |= OVERRIDE_FLAG_SET;
        }
    }
}

}  // namespace korvfw
