// SPDX-License-Identifier: Apache-2.0
// The "korvfw.cfg" reader's internals: the text-mode line reader, the section
// state and the scanners. Only config/ and its unit tests include this.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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

    // The number of characters the last read_line stored, NUL bytes included.
    int last_length() const { return last_length_; }
    // Whether a NUL byte was read (a UTF-16 file holds one in every ASCII
    // character), and the file's first two bytes (a byte order mark).
    bool saw_nul() const { return saw_nul_; }
    int first_byte(int i) const { return i < first_count_ ? first_[i] : EOF; }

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
    int last_length_ = 0;
    bool saw_nul_ = false;
    unsigned char first_[2] = {};
    int first_count_ = 0;
    bool filled_once_ = false;
};

// What the reading of one korvfw.cfg ignored or took otherwise than it reads,
// gathered line by line beside the scanners (which it never changes) and
// said on standard error, one note per finding, when the file is done.
class ConfigNotes {
  public:
    // Notes on the file read from `path` (which outlives the object). Quiet, only the
    // notes on keys that look like SEQUENTIAL are printed: the one setting
    // that the operations reading the file quietly use.
    explicit ConfigNotes(const char* path, bool quiet = false) : path_(path), quiet_(quiet) {}
    // After the scanner has read one piece of a line: the piece, and the
    // section state before and after it. `length` counts its NUL bytes too.
    void after_piece(const char* line, int length, SectionState before, SectionState after);
    // The file could not be opened: why (the system's error text).
    void not_opened(const std::string& why);
    // Prints the notes, once the file is read and the tables are settled.
    void finish(const TextFile& file);

  private:
    void header(int line, const char* text, int at);
    void setting(int line, const char* text);
    void add(int line, const std::string& text);

    const char* path_;
    std::string notes_;
    int line_notes_ = 0;  // all of them; only the first ones are kept
    int line_ = 1;
    bool seen_section_ = false;
    bool quiet_ = false;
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
