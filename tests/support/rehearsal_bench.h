// SPDX-License-Identifier: Apache-2.0
// The two-controller bench that the rehearsals through the kernel (FUSE and
// QEMU) are compared with korvfw-sim on, and the folder helpers they share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "support/images.h"
#include "support/run_program.h"
#include "support/samples.h"

namespace korvfw::test {

inline const std::string BENCH_OLD_VERSION = "120516_00_01_03";
inline const std::string BENCH_NEW_VERSION = "120516_00_01_04";

// A valid image of `version`, its code bytes drawn from `seed`.
inline std::string bench_image(const std::string& version, std::uint32_t seed) {
    return image_file({.version = version_of(version), .seed = seed});
}

// Two controllers behind bridges (buses 3 and 4) with one 64 KiB section
// each (a /C reads whole sections through the kernel), the old image in
// flash; the second is write-protected. `faults` goes to the first controller.
inline void make_rehearsal_bench(const std::filesystem::path& dir, const std::string& faults) {
    write_file(dir / "fw.bin", bench_image(BENCH_NEW_VERSION, 7));
    write_file(dir / "flash-3.bin", bench_image(BENCH_OLD_VERSION, 3));
    write_file(dir / "flash-4.bin", bench_image(BENCH_OLD_VERSION, 4));
    write_file(dir / "korvfw.cfg", WORKED_EXAMPLE_CFG);
    write_file(dir / "machine.json",
               "{\"time_scale\": 0.05, \"controllers\": [\n"
               "  {\"bus\": 3, \"device\": 0, \"function\": 0, \"vendor_id\": \"0x5E2B\",\n"
               "   \"device_id\": \"0x7C30\", \"flash_part\": \"MX25L5121E\",\n"
               "   \"flash_file\": \"flash-3.bin\"" +
                   (faults.empty() ? "" : ",\n   \"faults\": {" + faults + "}") +
                   "},\n"
                   "  {\"bus\": 4, \"device\": 0, \"function\": 0, \"vendor_id\": \"0x4D6A\",\n"
                   "   \"device_id\": \"0x3962\", \"running_version\": \"" +
                   BENCH_OLD_VERSION +
                   "\",\n"
                   "   \"flash_part\": \"M25P05A\", \"flash_file\": \"flash-4.bin\",\n"
                   "   \"faults\": {\"write_protected\": true}}\n"
                   "]}\n");
}

// A machine of a function on bus 0 and a two-function device behind the
// bridges to bus 2 (the rehearsals in a guest lay them out with bridges).
inline void make_multifunction_machine(const std::filesystem::path& dir) {
    std::string controllers;
    const char* places[] = {"\"bus\": 0, \"device\": 9, \"function\": 0",
                            "\"bus\": 2, \"device\": 3, \"function\": 0",
                            "\"bus\": 2, \"device\": 3, \"function\": 1"};
    for (const char* at : places) {
        controllers += std::string(controllers.empty() ? "" : ",\n") + "  {" + at +
                       ", \"vendor_id\": \"0x4D6A\", \"device_id\": \"0x3961\", "
                       "\"running_version\": \"" +
                       BENCH_OLD_VERSION + "\"}";
    }
    write_file(dir / "machine.json", "{\"controllers\": [\n" + controllers + "\n]}\n");
}

// The files of one flat folder copied into another.
inline void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        std::filesystem::copy_file(entry.path(), to / entry.path().filename());
    }
}

// Every file of a flat folder by name, with its contents.
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        files[entry.path().filename().string()] = read_file(entry.path());
    }
    return files;
}

}  // namespace korvfw::test
