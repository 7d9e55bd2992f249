// SPDX-License-Identifier: Apache-2.0
// korvfw-sim as a process, stopped by real signals at chosen steps of a /U on
// two controllers, and with its output pipe closed early. The machine runs
// with a time_scale, so that the steps take wall time; the signal is sent when
// a piece of text has appeared on the output pipe (each piece is written as it
// is printed). After each run the files left behind are compared with those of
// a run left alone. Every table runs twice: with the blocks one at a time
// (SEQUENTIAL in korvfw.cfg), where a signal stops the run before the next
// controller, and at once, where every block has started and so finishes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/images.h"
#include "support/run_program.h"

namespace korvfw {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Two controllers with 128 KiB parts, the old image in both sections; fw.bin
// the new image; korvfw.cfg sets the IDs that the update line shows. A /U
// takes about 1 s of simulated time, half of it the scan. With one_at_a_time,
// korvfw.cfg asks for the blocks one after another.
void make_bench(const TempDir& dir, double time_scale, bool one_at_a_time = false) {
    write_file(dir / "korvfw.cfg", std::string("[Customer]\nSVID = 5E2B\nSSID = 7C30\n") +
                                       (one_at_a_time ? "SEQUENTIAL = 1\n" : ""));
    const std::string old_image =
        test::image_file({.version = test::version_of("120516_00_01_03"), .code_size = 2000});
    std::string flash(0x20000, '\xFF');
    flash.replace(0, old_image.size(), old_image);
    flash.replace(0x10000, old_image.size(), old_image);
    write_file(dir / "f3.bin", flash);
    write_file(dir / "f4.bin", flash);
    write_file(dir / "fw.bin", test::image_file({.version = test::version_of("120516_00_01_04"),
                                                 .code_size = 2000}));
    std::string text = "{\"time_scale\": " + std::to_string(time_scale) + ", \"controllers\": [";
    for (int bus : {3, 4}) {
        text += std::string(bus == 3 ? "" : ", ") + "{\"bus\": " + std::to_string(bus) +
                ", \"device\": 0, \"function\": 0, \"vendor_id\": \"0x5E2B\", \"device_id\": "
                "\"0x7C30\", \"flash_part\": \"MX25L1021E\", \"flash_file\": \"f" +
                std::to_string(bus) + ".bin\"}";
    }
    write_file(dir / "m.json", text + "]}\n");
}

// The notes said as soon as a signal arrives while the blocks hold it.
const char* const HELD_AT_ONCE =
    "korvfw: stop requested: every controller in hand is finished first, then the run ends\n";
const char* const HELD_BEFORE_NEXT =
    "korvfw: stop requested: the controller in hand is finished first, then the run stops "
    "before the next controller\n";

// What the run printed and its exit status, and whether it was seen stopped
// after the signal.
struct Stopped : test::ProgramResult {
    bool stopped = false;
};

// Runs korvfw-sim m.json with `words` (/U fw.bin) in `dir` and stops it once it has printed
// `at` bytes: the output pipe is filled beforehand so that exactly `at` more
// bytes fit, and the tool cannot get past its next piece of output until the
// signal has been sent. Then, after `delay`, sends `signal`, or closes the
// output pipe when signal is 0. With `resume`, waits that long after the
// signal, notes whether the program is stopped, and sends SIGCONT. The signal
// is sent `times` times, 20 ms apart.
Stopped run_until(const TempDir& dir, std::size_t at, int signal,
                  std::chrono::milliseconds delay = {},
                  std::chrono::milliseconds resume = std::chrono::milliseconds(-1), int times = 1,
                  const std::vector<std::string>& tool_words = {"/U", "fw.bin"}) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const int capacity = fcntl(out_pipe[1], F_GETPIPE_SZ);
    const std::string filler(static_cast<std::size_t>(capacity) - at, '#');
    if (capacity <= 0 ||
        write(out_pipe[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) {
        ADD_FAILURE() << "cannot fill the pipe";
        return {};
    }
    std::string dir_name = dir.path().string();
    std::vector<std::string> words{KORVFW_SIM_PATH, "m.json"};
    words.insert(words.end(), tool_words.begin(), tool_words.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, with its parent (this test) outside it: the
        // kernel discards the terminal's stop signals sent to an orphaned group.
        setpgid(0, 0);
        int null_in = open("/dev/null", O_RDONLY);
        if (null_in < 0 || dup2(null_in, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
            dup2(err_pipe[1], 2) < 0 || chdir(dir_name.c_str()) != 0) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Wait until the pipe is full (or the program has ended early). `at` must
    // end a piece of output: a piece that does not fit whole waits for room.
    int queued = 0;
    int wait_status = 0;
    bool ended = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ioctl(out_pipe[0], FIONREAD, &queued) == 0 && queued < capacity) {
        if (waitpid(pid, &wait_status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the output never reached byte " << at;
            kill(pid, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(delay);
    int out_fd = out_pipe[0];
    Stopped result;
    if (signal != 0) {
        for (int sent = 0; sent < times; ++sent) {
            if (sent > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            kill(pid, signal);
        }
    } else {
        close(out_fd);
        out_fd = -1;
    }
    if (resume.count() >= 0 && !ended) {
        std::this_thread::sleep_for(resume);
        int stop_status = 0;
        result.stopped =
            waitpid(pid, &stop_status, WNOHANG | WUNTRACED) == pid && WIFSTOPPED(stop_status);
        kill(pid, SIGCONT);
    }
    test::drain_pipes(out_fd, err_pipe[0], result);
    while (!ended && waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    result.status = test::exit_status(wait_status);
    if (signal != 0) {
        EXPECT_EQ(result.out.substr(0, filler.size()), filler);
        result.out.erase(0, filler.size());
    }
    return result;
}

TEST(Interruption, ASignalLetsTheControllerInHandFinishAndStopsTheRun) {
    // The run left alone, as fast as the host allows: its output and files.
    TempDir clean;
    make_bench(clean, 0);
    const std::string old_flash = read_file(clean / "f4.bin");
    const test::ProgramResult whole =
        test::run_program(KORVFW_SIM_PATH, {"m.json", "/U", "fw.bin"}, clean.path());
    ASSERT_EQ(whole.status, 0) << whole.out;
    const std::string new_flash = read_file(clean / "f3.bin");
    ASSERT_EQ(read_file(clean / "f4.bin"), new_flash);
    const std::string block_2_header = "2 > Bus:0x04 Device:0x00 Function:0x00\n";
    const std::string first_block = whole.out.substr(0, whole.out.find(block_2_header));

    struct Case {
        const char* where;
        std::string after;  // the signal comes once this has been printed
        int signal;
        double time_scale;
        int delay_ms;
        bool first_updated;
    };
    const Case cases[] = {
        // The first piece of output, "\n", comes before the half-second scan of the bus.
        {"during the scan", "\n", SIGINT, 1, 0, false},
        {"before the first erase", "1 > Bus:0x03 Device:0x00 Function:0x00\n", SIGTERM, 0.2, 0,
         false},
        {"during the erase", "Update Section 1  ", SIGTERM, 0.2, 0, true},
        {"during the programming", "Update Section 1  ", SIGHUP, 0.2, 15, true},
        {"between the sections", "Verify Section 1  OK\n", SIGINT, 0.2, 0, true},
        {"before the activation", "Verify Section 2  OK\n", SIGQUIT, 0.2, 0, true},
        {"between the controllers", block_2_header, SIGHUP, 0.2, 0, true},
        // Every other signal that would end the process is held the same way.
        {"during the erase", "Update Section 1  ", SIGALRM, 0.2, 0, true},
        {"during the programming", "Update Section 1  ", SIGUSR1, 0.2, 15, true},
        {"during the programming", "Update Section 1  ", SIGUSR2, 0.2, 30, true},
        {"between the sections", "Verify Section 1  OK\n", SIGVTALRM, 0.2, 0, true},
        {"during the erase", "Update Section 2  ", SIGPROF, 0.2, 0, true},
        {"during the programming", "Update Section 2  ", SIGXCPU, 0.2, 15, true},
        {"before the activation", "Verify Section 2  OK\n", SIGXFSZ, 0.2, 0, true},
        {"during the erase", "Update Section 1  ", SIGIO, 0.2, 0, true},
        {"during the erase", "Update Section 1  ", SIGPWR, 0.2, 0, true},
        {"during the programming", "Update Section 1  ", SIGSTKFLT, 0.2, 15, true},
        {"during the erase", "Update Section 1  ", SIGRTMIN, 0.2, 0, true},
        {"during the programming", "Update Section 1  ", SIGRTMAX, 0.2, 15, true},
        {"between the controllers", block_2_header, SIGALRM, 0.2, 0, true},
        {"before the first erase", "1 > Bus:0x03 Device:0x00 Function:0x00\n", SIGUSR1, 0.2, 0,
         false},
    };
    for (bool one_at_a_time : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.where) + (one_at_a_time ? ", one at a time" : ", at once"));
            TempDir dir;
            make_bench(dir, c.time_scale, one_at_a_time);
            // At once, the second block comes out whole in one piece once the
            // first is out: its header cannot end a piece, the first block's end does.
            const std::size_t at = !one_at_a_time && c.after == block_2_header
                                       ? first_block.size()
                                       : whole.out.find(c.after) + c.after.size();
            const Stopped r = run_until(dir, at, c.signal, std::chrono::milliseconds(c.delay_ms));
            const bool before_the_blocks = std::string(c.where) == "during the scan";
            // A signal held during the flash work is answered at once with
            // one note; one that came outside the hold says nothing.
            if (!one_at_a_time) {
                EXPECT_EQ(r.err, before_the_blocks ? "" : HELD_AT_ONCE);
            } else {
                EXPECT_EQ(r.err,
                          c.first_updated && c.after != block_2_header ? HELD_BEFORE_NEXT : "");
            }
            if (!one_at_a_time && !before_the_blocks) {
                // Every block had started: the run ends as if left alone.
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, whole.out);
                EXPECT_EQ(read_file(dir / "f3.bin"), new_flash);
                EXPECT_EQ(read_file(dir / "f4.bin"), new_flash);
                continue;
            }
            EXPECT_EQ(r.status, 1);
            if (c.after == block_2_header) {
                // The second controller's block had begun; it ends before its first erase.
                EXPECT_EQ(r.out, whole.out.substr(0, whole.out.find("Update Section 1", at)) +
                                     "\nProcess Interrupted, controllers not updated: 2\n");
                EXPECT_EQ(read_file(dir / "f3.bin"), new_flash);
            } else if (c.first_updated) {
                EXPECT_EQ(r.out, first_block + "Process Interrupted, controllers not updated: 2\n");
                EXPECT_EQ(read_file(dir / "f3.bin"), new_flash);
            } else {
                EXPECT_EQ(r.out,
                          whole.out.substr(
                              0, c.time_scale == 1 ? 1 : whole.out.find("Update Section 1")) +
                              (c.time_scale == 1 ? "" : "\n") +
                              "Process Interrupted, controllers not updated: 1 2\n");
                EXPECT_EQ(read_file(dir / "f3.bin"), old_flash);
            }
            EXPECT_EQ(read_file(dir / "f4.bin"), old_flash);
        }
    }

    // A signal during the last controller's flash work leaves nothing out:
    // the run ends as usual.
    TempDir last;
    make_bench(last, 0.2, true);
    const Stopped r = run_until(last, whole.out.rfind("Update Section 1  ") + 18, SIGINT);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, whole.out);
    EXPECT_EQ(r.err,
              "korvfw: stop requested: the controller in hand is finished first, then the run "
              "ends\n");
    EXPECT_EQ(read_file(last / "f4.bin"), new_flash);

    // Ctrl-C pressed again and again: the note is said once, whatever the mode.
    for (bool one_at_a_time : {true, false}) {
        SCOPED_TRACE(one_at_a_time ? "one at a time" : "at once");
        TempDir again;
        make_bench(again, 0.2, one_at_a_time);
        const Stopped repeated = run_until(again, whole.out.find("Update Section 1  ") + 18, SIGINT,
                                           {}, std::chrono::milliseconds(-1), 5);
        EXPECT_EQ(repeated.err, one_at_a_time ? HELD_BEFORE_NEXT : HELD_AT_ONCE);
        EXPECT_EQ(repeated.status, one_at_a_time ? 1 : 0);
    }
}

// /C, /D and /T one controller after another: a signal during a block waits
// for its end, then the run stops before the next controller (or ends as
// usual after the last), and the note answers it at once, as for /U.
TEST(Interruption, TheReadingOperationsAnswerASignalDuringABlock) {
    struct Case {
        std::vector<std::string> words;
        const char* done;
        const char* in_block_1;  // printed inside the first block, before a wait
        const char* in_block_2;  // its last occurrence: inside the second block
    };
    const Case cases[] = {
        {{"/C"}, "verified", "Start to verify firmware...\n", "Start to verify firmware...\n"},
        {{"/D"},
         "displayed",
         "1 > Bus:0x03 Device:0x00 Function:0x00\n",
         "2 > Bus:0x04 Device:0x00 Function:0x00\n"},
        {{"/T"},
         "checked",
         "Start to check firmware version...\n",
         "2 > Bus:0x04 Device:0x00 Function:0x00\n"},
    };
    const char* const held_last =
        "korvfw: stop requested: the controller in hand is finished first, then the run ends\n";
    const std::string cfg =
        "[Customer]\nSEQUENTIAL = 1\nFWVERSION1 = 0x120516\nFWVERSION2 = 0x000103\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.done);
        TempDir clean;
        make_bench(clean, 0);
        write_file(clean / "korvfw.cfg", cfg);
        std::vector<std::string> args{"m.json"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const test::ProgramResult plain = test::run_program(KORVFW_SIM_PATH, args, clean.path());
        ASSERT_EQ(plain.status, 0) << plain.out;
        const std::string block_2_header = "2 > Bus:0x04 Device:0x00 Function:0x00\n";
        const std::string first_block = plain.out.substr(0, plain.out.find(block_2_header));

        // Stopped once `at` bytes are out, on a machine that takes its time.
        auto stop_at = [&](std::size_t at, int signal) {
            TempDir dir;
            make_bench(dir, 0.2);
            write_file(dir / "korvfw.cfg", cfg);
            return run_until(dir, at, signal, {}, std::chrono::milliseconds(-1), 1, c.words);
        };
        const Stopped stopped =
            stop_at(plain.out.find(c.in_block_1) + std::string(c.in_block_1).size(), SIGINT);
        EXPECT_EQ(stopped.err, HELD_BEFORE_NEXT);
        EXPECT_EQ(stopped.out,
                  first_block + "Process Interrupted, controllers not " + c.done + ": 2\n");
        EXPECT_EQ(stopped.status, 1);

        const Stopped ended =
            stop_at(plain.out.rfind(c.in_block_2) + std::string(c.in_block_2).size(), SIGTERM);
        EXPECT_EQ(ended.err, held_last);
        EXPECT_EQ(ended.out, plain.out);
        EXPECT_EQ(ended.status, 0);
    }
}

TEST(Interruption, AStopOrATerminalStopDuringABlockEndsNothing) {
    TempDir clean;
    make_bench(clean, 0);
    const test::ProgramResult whole =
        test::run_program(KORVFW_SIM_PATH, {"m.json", "/U", "fw.bin"}, clean.path());
    ASSERT_EQ(whole.status, 0) << whole.out;
    const std::string new_flash = read_file(clean / "f3.bin");
    struct Case {
        const char* where;
        std::string after;
        int signal;
        bool stops;  // SIGSTOP cannot be refused; the terminal's stops are ignored
    };
    const Case cases[] = {
        {"stopped and continued during the erase", "Update Section 1  ", SIGSTOP, true},
        {"stopped and continued during the verify", "Verify Section 2  ", SIGSTOP, true},
        {"Ctrl-Z during the erase", "Update Section 1  ", SIGTSTP, false},
        {"a background read during the programming", "Update Section 2  ", SIGTTIN, false},
        {"a background write during the activation", "Verify Section 2  OK\n", SIGTTOU, false},
    };
    for (bool one_at_a_time : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.where) + (one_at_a_time ? ", one at a time" : ", at once"));
            TempDir dir;
            make_bench(dir, 0.2, one_at_a_time);
            const std::size_t at = whole.out.find(c.after) + c.after.size();
            const Stopped r = run_until(dir, at, c.signal, {}, std::chrono::milliseconds(300));
            EXPECT_EQ(r.stopped, c.stops);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, whole.out);
            EXPECT_EQ(read_file(dir / "f3.bin"), new_flash);
            EXPECT_EQ(read_file(dir / "f4.bin"), new_flash);
        }
    }
}

TEST(Interruption, AClosedOutputDoesNotStopTheUpdate) {
    TempDir dir;
    make_bench(dir, 0.2);
    // Closed after the first block's header, before its first erase.
    const Stopped r = run_until(dir, 40, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "f3.bin"), read_file(dir / "f4.bin"));
    const test::ProgramResult check =
        test::run_program(KORVFW_SIM_PATH, {"m.json", "/C"}, dir.path());
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.find("Fail"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace korvfw
