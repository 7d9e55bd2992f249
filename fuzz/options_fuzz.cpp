// SPDX-License-Identifier: Apache-2.0
// The option scanner over arbitrary command lines: the input is split at NUL
// bytes into words, each in its own allocation so that any read past a word's
// end is caught. The scan runs to -1 from a reset, once with the tool's option
// string and once with the first word as the option string. Every call must
// move forward (so the scan ends), and option_argument must point into a word.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/options.h"
#include "fuzz_support.h"

namespace {

using namespace korvfw;

struct Words {
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<char*> argv;  // argc entries and a final nullptr
    std::size_t characters = 0;
};

Words split(const std::uint8_t* data, std::size_t size) {
    Words w;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            const std::size_t length = i - start;
            auto word = std::make_unique<char[]>(length + 1);
            std::memcpy(word.get(), data + start, length);
            word[length] = '\0';
            w.argv.push_back(word.get());
            w.storage.push_back(std::move(word));
            w.characters += length;
            start = i + 1;
        }
    }
    w.argv.push_back(nullptr);
    return w;
}

bool inside_a_word(const Words& w, const char* p) {
    for (const auto& word : w.storage) {
        const char* begin = word.get();
        if (p >= begin && p <= begin + std::strlen(begin)) {
            return true;
        }
    }
    return false;
}

bool is_option_letter(int result, const char* options) {
    if (result <= 0 || result == ':' || options == nullptr) {
        return false;
    }
    for (const char* p = options; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) == result) {
            return true;
        }
    }
    return false;
}

void scan(Words& w, const char* options) {
    const int argc = static_cast<int>(w.argv.size()) - 1;
    option_scanner_reset();
    // Each call consumes at least one character or one word.
    const std::size_t limit = w.characters + static_cast<std::size_t>(argc) + 2;
    for (std::size_t calls = 0;; ++calls) {
        FUZZ_CHECK(calls < limit);
        const OptionScanner before = option_scanner;
        const int result = next_option(argc, w.argv.data(), options);
        const OptionScanner& after = option_scanner;
        FUZZ_CHECK(result == -1 || result == '?' || result == ':' ||
                   is_option_letter(result, options));
        if (after.option_argument != nullptr) {
            FUZZ_CHECK(is_option_letter(result, options));
            FUZZ_CHECK(inside_a_word(w, after.option_argument));
        }
        FUZZ_CHECK(after.index >= before.index);
        FUZZ_CHECK(after.index >= 1 && after.position >= 0);
        if (after.index < argc) {
            FUZZ_CHECK(static_cast<std::size_t>(after.position) <=
                       std::strlen(w.argv[after.index]));
        }
        if (result == -1) {
            return;
        }
        FUZZ_CHECK(after.index > before.index || after.position > before.position);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Words words = split(data, size);
    scan(words, OPTION_STRING);
    scan(words, words.argv[0]);
    return 0;
}
