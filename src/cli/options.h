// SPDX-License-Identifier: Apache-2.0
// The command line: the option scanner and the usage text.
#pragma once

namespace korvfw {

// u and U take an argument; the leading colon makes a missing argument come
// back as ':' and keeps the scanner silent.
inline constexpr const char* OPTION_STRING = ":u:U:dDvVcCtT";

inline constexpr const char* USAGE_TEXT =
    "Korvel Firmware Update Tool 110317_00_00_0B\n"
    "Usage: VORADADO [option]...\n"
    "  /U filename\tUpdate firmware.\n"
    "  /C\t\tVerify firmware.\n"
    "  /D\t\tDisplay running firmware version.\n"
    "  /T\t\tCheck running firmware version.\n";

struct OptionScanner {
    int index;                    // the word being scanned; word 0 is the program name
    int position;                 // the character inside that word
    const char* option_argument;  // the argument of the letter just returned, or nullptr
};

// The scanner of the run, at index 1, position 0 at the start.
extern OptionScanner option_scanner;

// Back to the start, for unit tests that scan several command lines.
void option_scanner_reset();

// The next option letter (as an unsigned char value), '?' for a letter not in
// options, ':' for an argument-taking letter without its argument, or -1 at
// the end of the options. Options are words starting with '/' or '-'; letters
// may be clustered (/dv) and an argument may follow its letter in the same
// word (/Ufw.bin) or be the next word, whatever it holds. Prints nothing.
int next_option(int argc, char** argv, const char* options);

}  // namespace korvfw
