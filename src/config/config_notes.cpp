// SPDX-License-Identifier: Apache-2.0
// The notes on korvfw.cfg: what the reader ignored, or took otherwise than the
// engineer probably meant. They follow the scanners' rules (config_scan.cpp)
// without changing what the scanners do, and go to standard error only.
#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/note.h"
#include "config/config_internal.h"

namespace korvfw {
namespace {

// The pieces appended one after the other. (GCC 12 at -O3 takes a chain of
// "text" + std::string for an overlapping copy and warns.)
template <typename... Pieces>
std::string joined(const Pieces&... pieces) {
    std::string out;
    (out += ... += pieces);
    return out;
}

constexpr const char* FILE_NAME = "korvfw.cfg";
constexpr int SHOWN_CHARACTERS = 60;
// A file of garbage would otherwise give a note per line.
constexpr int MAX_LINE_NOTES = 20;

char char_at(const char* line, int position) {
    return position < CONFIG_LINE_BUFFER_SIZE ? line[position] : '\0';
}

bool at_stop(const char* line, int position) {
    const char c = char_at(line, position);
    return c == '\0' || (c == '/' && char_at(line, position + 1) == '/');
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The text from..to, without the blanks and line end around it, as it can be
// shown on one line: other control bytes and bytes above 0x7E as \xNN, and at
// most SHOWN_CHARACTERS characters.
std::string shown(const char* line, int from, int to) {
    while (from < to && (is_blank(line[from]) || line[from] == '\n')) {
        ++from;
    }
    while (to > from && (is_blank(line[to - 1]) || line[to - 1] == '\n')) {
        --to;
    }
    std::string out;
    for (int i = from; i < to; ++i) {
        if (i - from == SHOWN_CHARACTERS) {
            out += "...";
            break;
        }
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c > 0x7E) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Blanks, an optional 0x, one to eight hex digits, blanks: a value that the
// scanner reads as written. Anything else it reads by its own rules.
bool plain_hex(const char* line, int from, int to) {
    while (from < to && (is_blank(line[from]) || line[from] == '\n')) {
        ++from;
    }
    while (to > from && (is_blank(line[to - 1]) || line[to - 1] == '\n')) {
        --to;
    }
    if (to - from > 2 && line[from] == '0' && (line[from + 1] == 'x' || line[from + 1] == 'X')) {
        from += 2;
    }
    if (to - from < 1 || to - from > 8) {
        return false;
    }
    for (int i = from; i < to; ++i) {
        if (!is_hex_digit(line[i])) {
            return false;
        }
    }
    return true;
}

// "SVID, SSID, NEWFILE, FWVERSION1, FWVERSION2 and SEQUENTIAL": every key.
std::string key_list() {
    std::string out;
    for (int i = 0; i < CONFIG_KEY_COUNT; ++i) {
        out += i == 0 ? "" : (i + 1 == CONFIG_KEY_COUNT ? " and " : ", ");
        out += config_keys[i].name;
    }
    return out;
}

// A key that is SEQUENTIAL in other capitals, or with at most two letters
// changed, added or left out.
bool looks_like_sequential(const std::string& key) {
    static constexpr char WANTED[] = "SEQUENTIAL";
    constexpr std::size_t WANTED_SIZE = sizeof WANTED - 1;
    if (key.size() > WANTED_SIZE + 2 || key.size() + 2 < WANTED_SIZE) {
        return false;
    }
    // Edit distance, case-insensitive, one row at a time.
    std::size_t row[WANTED_SIZE + 1];
    for (std::size_t j = 0; j <= WANTED_SIZE; ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= key.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= WANTED_SIZE; ++j) {
            const std::size_t above = row[j];
            const bool same = std::toupper(static_cast<unsigned char>(key[i - 1])) == WANTED[j - 1];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[WANTED_SIZE] <= 2;
}

}  // namespace

void ConfigNotes::add(int line, const std::string& text) {
    if (quiet_) {
        return;
    }
    if (++line_notes_ <= MAX_LINE_NOTES) {
        notes_ += joined(path_, " line ", std::to_string(line), ": ", text, "\n");
    }
}

// A "[" that did not open a customer section (or left one): what follows it
// is not read until the next "[Cust".
void ConfigNotes::header(int line, const char* text, int at) {
    int end = at + 1;
    while (!at_stop(text, end) && char_at(text, end - 1) != ']') {
        ++end;
    }
    add(line, shown(text, at, end) +
                  " does not open a customer section (that takes \"[Cust\"), so the settings "
                  "after it are ignored");
}

// A line read inside a customer section that did not leave it.
void ConfigNotes::setting(int line, const char* text) {
    std::string key;
    int i = 0;
    for (; !at_stop(text, i); ++i) {
        const char c = text[i];
        if (c == '=') {
            break;
        }
        if (!is_blank(c)) {
            key += c;
        }
    }
    if (at_stop(text, i)) {
        // No "=": the line sets nothing. Only a line end is no setting at all.
        if (key.find_first_not_of("\n") != std::string::npos) {
            add(line, joined("\"", shown(text, 0, i), "\" has no \"=\" and was ignored"));
        }
        return;
    }
    const ConfigKey* entry = find_config_key(key.c_str());
    if (entry == nullptr) {
        const std::string note =
            joined("unknown key \"", shown(key.c_str(), 0, static_cast<int>(key.size())),
                   "\" was ignored (the keys are ", key_list(), ", in capitals)");
        if (quiet_ && looks_like_sequential(key)) {
            // Quiet, the note is the one a reading for SEQUENTIAL owes.
            quiet_ = false;
            add(line, note);
            quiet_ = true;
        } else {
            add(line, note);
        }
        return;
    }
    int end = i + 1;
    while (!at_stop(text, end)) {
        ++end;
    }
    char taken[16];
    std::snprintf(taken, sizeof taken, "0x%x", static_cast<unsigned>(entry->value));
    const std::string value = shown(text, i + 1, end);
    if (value.empty()) {
        add(line, joined(key, " has no value; taken as 0"));
    } else if (!plain_hex(text, i + 1, end)) {
        add(line,
            joined(key, " = \"", value, "\" is not a plain hexadecimal number; taken as ", taken));
    }
}

void ConfigNotes::after_piece(const char* line, int length, SectionState before,
                              SectionState after) {
    const int number = line_;
    if (length > 0 && line[length - 1] == '\n') {
        ++line_;  // the next piece starts a new line
    }
    if (before == OUTSIDE_SECTION) {
        if (after == IN_CUSTOMER_SECTION) {
            seen_section_ = true;
            return;
        }
        int equals = -1;
        for (int i = 0; !at_stop(line, i); ++i) {
            if (line[i] == '[') {
                seen_section_ = true;
                header(number, line, i);
                return;
            }
            if (line[i] == '=' && equals < 0) {
                equals = i;
            }
        }
        // Settings under a header that is no customer section were named with
        // it; settings before any header are named one by one.
        if (!seen_section_ && equals >= 0) {
            const std::string key = shown(line, 0, equals);
            if (!key.empty()) {
                add(number, joined("\"", key,
                                   "\" is not inside a customer section (such as "
                                   "[Customer]) and was ignored"));
            }
        }
        return;
    }
    // Inside: a "[" before any "=" leaves the section.
    for (int i = 0; !at_stop(line, i) && line[i] != '='; ++i) {
        if (line[i] == '[') {
            if (after == OUTSIDE_SECTION) {
                header(number, line, i);
            }
            return;
        }
    }
    setting(number, line);
}

void ConfigNotes::not_opened(const std::string& why) {
    if (quiet_) {
        return;
    }
    if (why != std::strerror(ENOENT)) {
        console_note(NOTE_CONFIG_UNREADABLE,
                     "%s cannot be read (%s); no setting was taken from it\n", path_, why.c_str());
        return;
    }
    // Names are case-sensitive here, unlike on the DOS machines the file
    // often comes from.
    std::string others;
    if (DIR* folder = ::opendir(".")) {
        while (const dirent* entry = ::readdir(folder)) {
            if (::strcasecmp(entry->d_name, FILE_NAME) == 0 &&
                std::strcmp(entry->d_name, FILE_NAME) != 0) {
                others += others.empty() ? "" : ", ";
                others += entry->d_name;
            }
        }
        ::closedir(folder);
    }
    if (!others.empty()) {
        console_note(NOTE_CONFIG_NAME_CASE,
                     "%s not found; %s was not read: file names are case-sensitive\n", FILE_NAME,
                     others.c_str());
    }
}

void ConfigNotes::finish(const TextFile& file) {
    if (!quiet_ && file.saw_nul()) {
        // UTF-16 and other non-text files: every line would give a note of
        // its own; the one that matters is about the file.
        std::string what = "it holds NUL bytes";
        if (file.first_byte(0) == 0xFF && file.first_byte(1) == 0xFE) {
            what = "UTF-16: it starts with the byte order mark FF FE";
        } else if (file.first_byte(0) == 0xFE && file.first_byte(1) == 0xFF) {
            what = "UTF-16: it starts with the byte order mark FE FF";
        }
        std::string taken;
        for (const ConfigKey& key : config_keys) {
            if (key.flags & CONFIG_FLAG_PRESENT) {
                taken += taken.empty() ? "" : ", ";
                taken += key.name;
            }
        }
        console_note(NOTE_CONFIG_NOT_TEXT,
                     "%s is not plain text (%s); each line was read only up to a NUL byte, and "
                     "%s taken from it\n",
                     path_, what.c_str(),
                     taken.empty() ? "no setting was" : joined("only ", taken, " was").c_str());
        return;
    }
    if (!notes_.empty()) {
        // One note per line of notes_, each with the program's name.
        std::size_t start = 0;
        while (start < notes_.size()) {
            const std::size_t end = notes_.find('\n', start);
            console_note(NOTE_CONFIG_LINE, "%s\n", notes_.substr(start, end - start).c_str());
            start = end + 1;
        }
    }
    if (line_notes_ > MAX_LINE_NOTES) {
        console_note(NOTE_CONFIG_MORE_LINES,
                     "%s: %d more lines were ignored or taken otherwise than written\n", path_,
                     line_notes_ - MAX_LINE_NOTES);
    }
}

}  // namespace korvfw
