// SPDX-License-Identifier: Apache-2.0
// What the fuzz targets share: a sink that keeps nothing, a private working
// folder, and a check that aborts (so libFuzzer records the input) on a broken
// invariant, in every build type.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/console.h"
#include "base/note.h"

namespace korvfw::fuzz {

class NullSink : public ConsoleSink {
  public:
    void write(const char*, std::size_t) override {}
};

// Installs the null sink once, so verbose lines and notes cost nothing and
// print nothing.
inline void silence_console() {
    static NullSink sink;
    console_set_sink(&sink);
    note_set_sink(&sink);
}

// Where private folders go: $TMPDIR when set, else /dev/shm when there is one,
// since a target that writes a file per input runs many times faster in memory.
inline std::filesystem::path scratch_root() {
    std::error_code ignored;
    if (std::getenv("TMPDIR") == nullptr && access("/dev/shm", W_OK) == 0 &&
        std::filesystem::is_directory("/dev/shm", ignored)) {
        return "/dev/shm";
    }
    return std::filesystem::temp_directory_path();
}

// A fresh folder under scratch_root, made the current folder for the rest of
// the run; removed at exit.
inline std::filesystem::path enter_private_folder(const char* name) {
    static std::filesystem::path folder;
    std::string pattern = (scratch_root() / (std::string(name) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
        std::perror("fuzz: private folder");
        std::abort();
    }
    folder = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    return folder;
}

[[noreturn]] inline void invariant_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::abort();
}

}  // namespace korvfw::fuzz

#define FUZZ_CHECK(condition)                                                 \
    do {                                                                      \
        if (!(condition)) {                                                   \
            ::korvfw::fuzz::invariant_failed(#condition, __FILE__, __LINE__); \
        }                                                                     \
    } while (false)
