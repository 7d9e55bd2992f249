// SPDX-License-Identifier: Apache-2.0
#include "cli/options.h"

#include <cstring>

namespace korvfw {

OptionScanner option_scanner{1, 0, nullptr};

void option_scanner_reset() {
    option_scanner = OptionScanner{1, 0, nullptr};
}

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_switch(char c) {
    return c == '/' || c == '-';
}

void next_word(OptionScanner& s) {
    ++s.index;
    s.position = 0;
}

// The letter's entry in options, past the leading ':' (which is a mode marker,
// not a letter); nullptr when absent.
const char* find_letter(const char* options, char letter) {
    if (letter == '\0' || options == nullptr) {
        return nullptr;
    }
    const char* letters = options[0] == ':' ? options + 1 : options;
    for (const char* p = letters; *p != '\0'; ++p) {
        if (*p == letter && *p != ':') {
            return p;
        }
    }
    return nullptr;
}

}  // namespace

int next_option(int argc, char** argv, const char* options) {
    OptionScanner& s = option_scanner;
    s.option_argument = nullptr;
    if (s.index >= argc || argv[s.index] == nullptr) {
        return -1;
    }
    const char* word = argv[s.index];
    const bool at_word_start = s.position == 0;
    int p = s.position;
    while (is_space(word[p])) {
        ++p;
    }
    if (at_word_start) {
        // A word that is no option (or an empty one) ends the options; it stays unread.
        if (!is_switch(word[p])) {
            return -1;
        }
        ++p;
    } else if (is_switch(word[p])) {
        ++p;  // a further switch character inside a cluster
    }
    const char letter = word[p];
    if (letter == '\0') {
        // Nothing where a letter belongs: a lone switch character, or a
        // cluster that ends in a switch character or blanks.
        s.position = p;
        return -1;
    }
    if (letter == '-' && word[p + 1] == '\0') {
        next_word(s);  // "--" or "/-" ends the options
        return -1;
    }
    const char* entry = find_letter(options, letter);
    const int result = static_cast<unsigned char>(letter);
    if (entry == nullptr) {
        // Step past the letter so that a caller that goes on scanning moves forward.
        if (word[p + 1] != '\0') {
            s.position = p + 1;
        } else {
            next_word(s);
        }
        return '?';
    }
    if (entry[1] == ':') {
        if (word[p + 1] != '\0') {
            s.option_argument = word + p + 1;
            next_word(s);
        } else if (s.index + 1 < argc) {
            s.option_argument = argv[s.index + 1];
            next_word(s);
            next_word(s);
        } else {
            next_word(s);
            return ':';
        }
        return result;
    }
    if (word[p + 1] != '\0') {
        s.position = p + 1;
    } else {
        next_word(s);
    }
    return result;
}

}  // namespace korvfw
