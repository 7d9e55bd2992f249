// SPDX-License-Identifier: Apache-2.0
// The "korvfw.cfg" reader's internals: the text-mode line reader, the section
// state and the scanners. Only config/ and its unit tests include this.
#pragma once

#include <cstdint>
#include <cstdio>

#include "config/config.h"

namespace korvfw {

// One read takes at most 255 characters and a terminating NUL.
inline constexpr int CONFIG_LINE_BUFFER_SIZE = 256;
// 127 key characters and the terminating NUL.
inline constexpr int CONFIG_KEY_BUFFER_SIZE = 128;

// Persists from line to line and from one load_config to the next.
extern SectionState section_state;

// Text-mode reading on top of binary reads: a CR right before an LF is dropped,
// a lone CR is an ordinary byte, and a 0x1A byte ends the file.
class TextFile {
  public:
    // Takes ownership of a file opened for binary reading; closes it.
    explicit TextFile(std::FILE* file) : file_(file) {}
    ~TextFile();
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    // fgets into a 256-byte buffer: at most 255 characters, ending after a line
    // feed, at the end of the file or after the 255th character, then a NUL.
    // NUL bytes of the file are stored like any other. False, with the buffer
    // unspecified, when nothing is left or a read error occurred.
    bool read_line(char (&buffer)[CONFIG_LINE_BUFFER_SIZE]);

  private:
    // The next translated character, or EOF (also after a read error or 0x1A).
    int get();
    int next_raw();

    std::FILE* file_;
    unsigned char raw_[4096];
    std::size_t raw_size_ = 0;
    std::size_t raw_position_ = 0;
    int pending_ = EOF;  // the byte looked at after a CR, when has_pending_
    bool has_pending_ = false;
    bool ended_ = false;
    bool failed_ = false;
};

// The scanners take the line buffer and the position at which to start. A line
// is read up to its first NUL and never at position 256 or beyond, so a
// 256-byte buffer without a NUL, or a shorter NUL-terminated text, is safe.
void scan_for_section(const char* line, int start);
void parse_setting_line(const char* line, int start);
void store_key_value(const char* line, int equals_position, const char* key);
void parse_hex_value(const char* line, int start, std::uint32_t& value);

// Exact, case-sensitive comparison of the whole name; nullptr when none matches.
ConfigKey* find_config_key(const char* name);
RegisterOverride* find_override(const char* name);

// Copies each present SVID and SSID key into its register override.
void apply_overrides();

}  // namespace korvfw
