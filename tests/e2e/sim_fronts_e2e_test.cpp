// SPDX-License-Identifier: Apache-2.0
// What the three fronts of the simulator share: the machine file's lock, with
// the same note while another run holds it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace korvfw::test {
namespace {

struct Front {
    const char* name;
    std::string path;
    std::vector<std::string> args;  // after the machine file
};

TEST(SimFronts, EachWaitsForTheMachineFileLockAndSaysSoOnce) {
    std::vector<Front> fronts = {
        {"korvfw-sim", KORVFW_SIM_PATH, {"/D"}},
        {"korvfw-qemu-server", KORVFW_QEMU_SERVER_PATH, {"--", "/bin/true"}},
    };
#ifdef KORVFW_PCIFS_PATH
    fronts.push_back({"korvfw-pcifs", KORVFW_PCIFS_PATH, {"mnt"}});
#endif
    for (const Front& front : fronts) {
        SCOPED_TRACE(front.name);
        TempDir dir;
        // Read once the lock is free, and refused: the front goes no further.
        write_file(dir / "m.json", "[]");
        const int held = ::open((dir / "m.json").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);

        std::vector<std::string> args{"m.json"};
        args.insert(args.end(), front.args.begin(), front.args.end());
        std::atomic<bool> done{false};
        ProgramResult r;
        std::thread run([&] {
            r = run_program(front.path, args, dir.path());
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(done);
        ::close(held);
        run.join();
        const std::string name = front.name;
        EXPECT_EQ(r.err, name +
                             ": m.json: waiting for another run on this machine file to finish\n" +
                             name + ": m.json: the machine file must hold one JSON object\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
    }
}

}  // namespace
}  // namespace korvfw::test
