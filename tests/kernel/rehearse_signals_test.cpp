// SPDX-License-Identifier: Apache-2.0
// The rehearsal under signals and kills, through the real script: a signal to
// the whole process group, to the script alone, kill -9 of the script and of
// korvfw-pcifs, and the inner step started by hand. Whatever arrives, korvfw
// decides how the run ends, the file system serves until it has exited, the
// machine is written back whole or not at all, and nothing is left behind:
// no mount, no lock, no temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/images.h"
#include "support/run_program.h"

namespace korvfw {
namespace {

namespace fs = std::filesystem;
using test::child_named;
using test::ProgramResult;
using test::read_file;
using test::run_program;
using test::TempDir;
using test::write_file;

// Two controllers with 128 KiB parts holding the old image, paced so that a
// /U takes about 1.5 s of wall time; korvfw.cfg sets the IDs that the update
// line shows. one_at_a_time: it asks for the controllers' blocks one after the
// other (SEQUENTIAL); otherwise they run at once.
void make_bench(const fs::path& dir, const std::string& driver = "", bool one_at_a_time = false) {
    write_file(dir / "korvfw.cfg", std::string("[Customer]\nSVID = 5E2B\nSSID = 7C30\n") +
                                       (one_at_a_time ? "SEQUENTIAL = 1\n" : ""));
    const std::string old_image = test::image_file(
        {.version = test::version_of("120516_00_01_03"), .code_size = 2000, .seed = 3});
    std::string flash(0x20000, '\xFF');
    flash.replace(0, old_image.size(), old_image);
    flash.replace(0x10000, old_image.size(), old_image);
    write_file(dir / "f3.bin", flash);
    write_file(dir / "f4.bin", flash);
    write_file(dir / "fw.bin",
               test::image_file(
                   {.version = test::version_of("120516_00_01_04"), .code_size = 2000, .seed = 4}));
    std::string text = "{\"time_scale\": 0.3, \"controllers\": [";
    for (int bus : {3, 4}) {
        text += std::string(bus == 3 ? "" : ", ") + "{\"bus\": " + std::to_string(bus) +
                ", \"device\": 0, \"function\": 0, \"vendor_id\": \"0x5E2B\", \"device_id\": "
                "\"0x7C30\", \"running_version\": \"120516_00_01_03\", \"flash_part\": "
                "\"MX25L1021E\", \"flash_file\": \"f" +
                std::to_string(bus) + ".bin\"" +
                (driver.empty() ? "" : ", \"driver\": \"" + driver + "\"") + "}";
    }
    write_file(dir / "machine.json", text + "]}\n");
}

// Leftovers of a write-back (.NAME.XXXXXX) in a folder.
std::vector<std::string> hidden_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string()[0] == '.') {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// The script, started in a process group of its own with its output on a
// pipe; the test reads that output and sends signals when it chooses.
class ScriptRun {
  public:
    ScriptRun(const fs::path& dir, const std::vector<std::string>& words, const fs::path& tmp) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        std::vector<std::string> argv_words{KORVFW_REHEARSE_PATH};
        argv_words.insert(argv_words.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& word : argv_words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const std::string tmpdir = "TMPDIR=" + tmp.string();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            putenv(const_cast<char*>(tmpdir.c_str()));
            int null_in = open("/dev/null", O_RDONLY);
            if (null_in < 0 || dup2(null_in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
                chdir(dir.c_str()) != 0) {
                _exit(127);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    ~ScriptRun() {
        if (pid_ > 0 && status < 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_fd_);
        close(err_fd_);
    }

    pid_t pid() const { return pid_; }

    // Reads standard output until it holds `text`; false after 30 s.
    bool read_until(const std::string& text) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (out.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up || !read_some(out_fd_, out)) {
                return false;
            }
        }
        return true;
    }

    // Reads both outputs to their ends, then takes the script's status.
    void finish() {
        while (read_some(out_fd_, out)) {
        }
        while (read_some(err_fd_, err)) {
        }
        if (status < 0) {
            wait_only();
        }
    }

    // Takes the script's status without reading on.
    void wait_only() {
        int wait_status = 0;
        while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
        }
        status = test::exit_status(wait_status);
    }

    std::string out;
    std::string err;
    int status = -1;

  private:
    static bool read_some(int fd, std::string& into) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
        }
        if (n <= 0) {
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// korvfw-sim's whole /U on the same bench, for the expected output and files.
struct Clean {
    ProgramResult whole;
    std::string new_flash;
    std::string old_flash;
    std::string first_block;  // up to the second controller's header
};

Clean clean_run(bool one_at_a_time = false) {
    TempDir dir;
    make_bench(dir.path(), "", one_at_a_time);
    Clean clean;
    clean.old_flash = read_file(dir.path() / "f4.bin");
    clean.whole = run_program(KORVFW_SIM_PATH, {"machine.json", "/U", "fw.bin"}, dir.path());
    EXPECT_EQ(clean.whole.status, 0) << clean.whole.out;
    clean.new_flash = read_file(dir.path() / "f3.bin");
    clean.first_block = clean.whole.out.substr(0, clean.whole.out.find("2 > Bus:0x04"));
    return clean;
}

// The machine file's lock is free once a korvfw-sim run on it can end.
bool machine_file_free(const fs::path& dir) {
    const ProgramResult r =
        run_program("/usr/bin/timeout", {"10", KORVFW_SIM_PATH, "machine.json", "/D"}, dir);
    return r.status == 0;
}

// One after the other (SEQUENTIAL), a signal during the first controller's
// block ends the run after it; at once, every block has started, and a
// signal during them lets them all finish: the run ends as it would have.
TEST(RehearsalSignals, ASignalToTheGroupEndsTheRunAsKorvfwDecides) {
    struct Case {
        const char* name;
        int signal;
        std::string after;
        bool to_group;
        bool last;  // during the last controller: the run ends as usual
    };
    const Case cases[] = {
        {"TERM to the group during the first erase (timeout)", SIGTERM, "Update Section 1  ", true,
         false},
        {"HUP to the group during the programming (a dropped session)", SIGHUP,
         "Verify Section 1  ", true, false},
        {"TERM to the script alone", SIGTERM, "Update Section 2  ", false, false},
        // A terminal's keys: the script's background job must not leave them ignored.
        {"INT to the group during the first erase (Ctrl-C)", SIGINT, "Update Section 1  ", true,
         false},
        {"QUIT to the group during the programming (Ctrl-\\)", SIGQUIT, "Verify Section 1  ", true,
         false},
        {"INT to the group during the last controller's erase", SIGINT,
         "2 > Bus:0x04 Device:0x00 Function:0x00\nCurrent   : 120516_00_01_03\nUpdate to : "
         "120516_00_01_04 (SVID:SSID = 0x5e2b:0x7c30)\nStart to update firmware...\nUpdate "
         "Section 1  ",
         true, true},
    };
    for (const bool one_at_a_time : {true, false}) {
        const Clean clean = clean_run(one_at_a_time);
        for (const Case& c : cases) {
            if (!one_at_a_time && c.last) {
                continue;  // at once, the last block is under way from the start
            }
            SCOPED_TRACE(std::string(c.name) + (one_at_a_time ? ", one at a time" : ", at once"));
            TempDir dir;
            TempDir tmp;
            make_bench(dir.path(), "", one_at_a_time);
            ScriptRun run(dir.path(), {"--stats", "machine.json", "/U", "fw.bin"}, tmp.path());
            ASSERT_TRUE(run.read_until(c.after)) << run.out;
            kill(c.to_group ? -run.pid() : run.pid(), c.signal);
            run.wait_only();
            // The script has returned: nothing of the rehearsal runs on.
            EXPECT_EQ(child_named(run.pid(), "korvfw-pcifs"), 0);
            run.finish();
            if (c.last || !one_at_a_time) {
                EXPECT_EQ(run.status, 0);
                EXPECT_EQ(run.out, clean.whole.out);
                EXPECT_EQ(read_file(dir.path() / "f4.bin"), clean.new_flash);
            } else {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(run.out,
                          clean.first_block + "Process Interrupted, controllers not updated: 2\n");
                EXPECT_EQ(read_file(dir.path() / "f4.bin"), clean.old_flash);
            }
            EXPECT_EQ(read_file(dir.path() / "f3.bin"), clean.new_flash);
            // Only the statistic lines on standard error.
            EXPECT_EQ(run.err.find("rehearse:"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("activations_under_driver: 0\n"), std::string::npos) << run.err;
            EXPECT_TRUE(hidden_files(dir.path()).empty());
            EXPECT_TRUE(fs::is_empty(tmp.path()));
            const std::string machine = read_file(dir.path() / "machine.json");
            EXPECT_NE(machine.find("120516_00_01_04"), std::string::npos) << machine;
            EXPECT_TRUE(machine_file_free(dir.path()));
        }
    }
}

TEST(RehearsalSignals, KillingTheScriptLetsTheRehearsalFinishAndWriteBack) {
    for (const bool one_at_a_time : {true, false}) {
        SCOPED_TRACE(one_at_a_time ? "one at a time" : "at once");
        const Clean clean = clean_run(one_at_a_time);
        TempDir dir;
        TempDir tmp;
        make_bench(dir.path(), "", one_at_a_time);
        // --stats: the statistics too must leave no file behind.
        ScriptRun run(dir.path(), {"--stats", "machine.json", "/U", "fw.bin"}, tmp.path());
        ASSERT_TRUE(run.read_until("Update Section 1  ")) << run.out;
        kill(run.pid(), SIGKILL);
        // korvfw-pcifs (told by the kernel that its starter died) passes the
        // stop on to korvfw, serves until it has exited, and writes the machine
        // back. At once, the second controller's block had started: it finishes.
        run.finish();
        EXPECT_EQ(run.status, 128 + SIGKILL);
        EXPECT_EQ(run.out, one_at_a_time ? clean.first_block +
                                               "Process Interrupted, controllers not updated: 2\n"
                                         : clean.whole.out);
        EXPECT_TRUE(machine_file_free(dir.path()));
        EXPECT_EQ(read_file(dir.path() / "f3.bin"), clean.new_flash);
        EXPECT_EQ(read_file(dir.path() / "f4.bin"),
                  one_at_a_time ? clean.old_flash : clean.new_flash);
        EXPECT_TRUE(hidden_files(dir.path()).empty());
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
}

TEST(RehearsalSignals, KillingTheFileSystemEndsTheRunAndFreesEverything) {
    TempDir dir;
    TempDir tmp;
    make_bench(dir.path());
    ScriptRun run(dir.path(), {"--stats", "machine.json", "/U", "fw.bin"}, tmp.path());
    ASSERT_TRUE(run.read_until("Update Section 1  ")) << run.out;
    const pid_t pcifs = child_named(run.pid(), "korvfw-pcifs");
    ASSERT_NE(pcifs, 0);
    kill(pcifs, SIGKILL);
    run.finish();
    // Nothing could be written back; the script says so.
    EXPECT_EQ(run.status, 128 + SIGKILL);
    EXPECT_NE(run.err.find("rehearse: korvfw-pcifs or korvfw was killed (signal 9)"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(machine_file_free(dir.path()));
    EXPECT_TRUE(hidden_files(dir.path()).empty());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A driver bound from outside while a controller is updated (a bind write, a
// udev rule, a hot-plug) is refused by the kernel, so the activation never
// runs under it and the driver the update took away comes back.
TEST(RehearsalDriver, ABindFromOutsideDuringTheUpdateIsRefused) {
    TempDir sim_dir;
    make_bench(sim_dir.path(), "xhci_hcd");
    const ProgramResult sim =
        run_program(KORVFW_SIM_PATH, {"machine.json", "/U", "fw.bin"}, sim_dir.path());
    TempDir dir;
    TempDir tmp;
    make_bench(dir.path(), "xhci_hcd");
    ScriptRun run(dir.path(), {"--stats", "machine.json", "/U", "fw.bin"}, tmp.path());
    ASSERT_TRUE(run.read_until("Update Section 1  ")) << run.out;
    const pid_t pcifs = child_named(run.pid(), "korvfw-pcifs");
    ASSERT_NE(pcifs, 0);
    // From outside, in the rehearsal's mount namespace.
    const ProgramResult bind =
        run_program("/usr/bin/nsenter",
                    {"--mount=/proc/" + std::to_string(pcifs) + "/ns/mnt", "/bin/bash", "-c",
                     "echo 0000:03:00.0 > /sys/bus/pci/drivers/xhci_hcd/bind"},
                    dir.path());
    run.finish();
    EXPECT_NE(bind.status, 0);
    EXPECT_NE(bind.err.find("No such device"), std::string::npos) << bind.err;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, sim.out);
    EXPECT_NE(run.err.find("activations_under_driver: 0\n"), std::string::npos) << run.err;
    // Both controllers have their driver back.
    const std::string machine = read_file(dir.path() / "machine.json");
    std::size_t drivers = 0;
    for (std::size_t at = 0; (at = machine.find("\"xhci_hcd\"", at)) != std::string::npos; ++at) {
        ++drivers;
    }
    EXPECT_EQ(drivers, 2u) << machine;
}

// korvfw killed in the middle of an update leaves both controllers kept
// from their driver (korvfw-pcifs writes the override and the binding
// back); the next run puts the override back and has the kernel bind the
// driver before it does anything else, and its update ends with both bound.
// Nothing of the rehearsal's claim records reaches the host.
TEST(RehearsalDriver, TheRunAfterAKilledUpdateGivesTheDriversBack) {
    TempDir dir;
    TempDir tmp;
    make_bench(dir.path(), "xhci_hcd");
    {
        ScriptRun run(dir.path(), {"machine.json", "/U", "fw.bin"}, tmp.path());
        ASSERT_TRUE(run.read_until("Update Section 1  ")) << run.out;
        const pid_t pcifs = child_named(run.pid(), "korvfw-pcifs");
        ASSERT_NE(pcifs, 0);
        const pid_t korvfw = child_named(pcifs, "korvfw");
        ASSERT_NE(korvfw, 0);
        kill(korvfw, SIGKILL);
        run.finish();
        EXPECT_EQ(run.status, 128 + SIGKILL);
    }
    // The first controller was in its update when the kill came; the second,
    // whose block runs at the same time but prints later, may or may not have
    // been claimed by then. Each function left kept from drivers is mended.
    const std::string left = read_file(dir.path() / "machine.json");
    std::string mended;
    std::size_t from = 0;
    for (const char* function : {"0000:03:00.0", "0000:04:00.0"}) {
        EXPECT_FALSE(fs::exists(fs::path("/run/korvfw") / function)) << function;
        const std::size_t start = left.find("\"flash_file\"", from);
        ASSERT_NE(start, std::string::npos) << left;
        const std::size_t end = left.find('}', start);
        const std::string entry = left.substr(start, end - start);
        from = end;
        if (entry.find("\"driver\": \"xhci_hcd\"") != std::string::npos) {
            EXPECT_EQ(entry.find("driver_override"), std::string::npos) << left;
            continue;
        }
        EXPECT_NE(entry.find("\"driver_override\": \"korvfw-update\""), std::string::npos) << left;
        EXPECT_NE(entry.find("\"matching_driver\": \"xhci_hcd\""), std::string::npos) << left;
        mended += std::string("korvfw: a run cut short left ") + function +
                  " without its driver; the kernel was asked to attach the one that matches\n";
    }
    EXPECT_NE(mended.find("0000:03:00.0"), std::string::npos) << left;

    ScriptRun next(dir.path(), {"machine.json", "/U", "fw.bin"}, tmp.path());
    next.finish();
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(next.err, mended);
    EXPECT_NE(next.out.find("Update Finished!!!"), std::string::npos) << next.out;
    const std::string machine = read_file(dir.path() / "machine.json");
    EXPECT_EQ(machine.find("driver_override"), std::string::npos) << machine;
    std::size_t bound = 0;
    for (std::size_t at = 0;
         (at = machine.find("\"driver\": \"xhci_hcd\"", at)) != std::string::npos; ++at) {
        ++bound;
    }
    EXPECT_EQ(bound, 2u) << machine;
}

// A file system that cannot be set up says why.
TEST(Pcifs, AMountThatCannotBeMadeSaysWhy) {
    TempDir dir;
    make_bench(dir.path());
    write_file(dir.path() / "plain", "");
    const std::string pcifs = std::string(KORVFW_BUILD_DIR) + "/korvfw-pcifs";
    struct Case {
        const char* mount_point;
        std::string why;
    };
    const Case cases[] = {
        {"missing", "missing: No such file or directory"},
        {"plain", "plain: not a folder"},
    };
    for (const Case& c : cases) {
        const ProgramResult r = run_program(pcifs, {"machine.json", c.mount_point}, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "korvfw-pcifs: cannot start the file system: " + c.why + "\n");
    }
    EXPECT_TRUE(hidden_files(dir.path()).empty());
}

TEST(RehearsalSignals, TheInnerStepCannotBeStartedByHand) {
    TempDir dir;
    make_bench(dir.path());
    const std::string before = read_file(dir.path() / "machine.json");
    const ProgramResult script = run_program(
        KORVFW_REHEARSE_PATH, {"--inside-namespace", "", "machine.json", "/D"}, dir.path());
    EXPECT_EQ(script.status, 2);
    EXPECT_EQ(script.out, "");
    EXPECT_NE(script.err.find("unknown option \"--inside-namespace\""), std::string::npos)
        << script.err;
    // korvfw-pcifs's rehearsal mode in the host's own mount namespace.
    const std::string pcifs = std::string(KORVFW_BUILD_DIR) + "/korvfw-pcifs";
    const ProgramResult inner =
        run_program(pcifs, {"--rehearse", "machine.json", "--", "/bin/true"}, dir.path());
    EXPECT_EQ(inner.status, 2);
    EXPECT_EQ(inner.err,
              "korvfw-pcifs: --rehearse runs only in a private mount namespace made for it "
              "(scripts/rehearse makes one); here it runs in its parent's mount namespace\n");
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        EXPECT_EQ(line.find("korvfw-pcifs"), std::string::npos) << line;
    }
    EXPECT_EQ(read_file(dir.path() / "machine.json"), before);
}

}  // namespace
}  // namespace korvfw
