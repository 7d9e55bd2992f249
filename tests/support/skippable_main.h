// SPDX-License-Identifier: Apache-2.0
// The main of a test program that cannot run on every machine (root, FUSE,
// QEMU, OVMF): it runs its tests where it can and reports itself skipped,
// exit status 77 (CTest's SKIP_RETURN_CODE), where it cannot.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <string>

namespace korvfw::test {

// Runs the program's tests with KORVFW_BUILD_DIR set to `build_dir`, `ready`
// done first. When `missing()` names what this machine lacks, prints
// "skipped: <reason>: <what is missing>" and returns 77 instead; listing the
// tests (CTest's discovery) always works.
inline int skippable_main(int argc, char** argv, const char* reason,
                          const std::function<std::string()>& missing, const char* build_dir,
                          const std::function<void()>& ready = {}) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests)) {
        const std::string lacking = missing();
        if (!lacking.empty()) {
            std::printf("skipped: %s: %s\n", reason, lacking.c_str());
            return 77;
        }
        if (ready) {
            ready();
        }
        setenv("KORVFW_BUILD_DIR", build_dir, 1);
    }
    return RUN_ALL_TESTS();
}

}  // namespace korvfw::test
