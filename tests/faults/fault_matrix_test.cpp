// SPDX-License-Identifier: Apache-2.0
// The fault matrix: /U and /C run in-process on a simulated machine of three
// controllers, one of which stalls or vanishes after N mailbox commands, for
// every N of a run (or a spread sample of a long run). At every point the
// output, the exit status, every controller's flash and running version, and
// what a later /C on the same flash reports are checked against the phase the
// fault falls in, taken from the command log of a clean run. Every point runs
// twice: with the controllers' blocks at once and, with SEQUENTIAL in
// korvfw.cfg, one after another; both must leave the same output, status and
// flash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/console.h"
#include "cli/entry.h"
#include "cli/tool_state.h"
#include "flash/catalogue.h"
#include "image/image.h"
#include "mailbox/mailbox.h"
#include "mailbox/transfer.h"
#include "pci/controller_table.h"
#include "sim/model/machine.h"
#include "support/images.h"
#include "support/temp_dir.h"

namespace korvfw {
namespace {

using sim::ControllerSetup;
using sim::Machine;

constexpr std::uint32_t SECTION = IMAGE_BUFFER_SIZE;
const FirmwareVersion OLD_VERSION{{0x12, 0x05, 0x16, 0x00, 0x01, 0x03}};
const FirmwareVersion NEW_VERSION{{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}};
const std::string OLD_TEXT = "120516_00_01_03";
const std::string NEW_TEXT = "120516_00_01_04";

// Sanitized builds run one point of each phase for each fault kind: they are
// there for memory errors, and the whole matrix would take them far too long.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// A controller whose every section holds the old image, the rest erased.
ControllerSetup controller(int bus, const char* part_name) {
    ControllerSetup setup;
    setup.location = {bus, 0, 0};
    setup.vendor_id = 0x5E2B;
    setup.device_id = 0x7C30;
    setup.running_version = OLD_VERSION;
    setup.running_version_given = true;
    setup.flash_part = find_flash_part_by_name(part_name);
    EXPECT_NE(setup.flash_part, nullptr) << part_name;
    setup.flash.assign(flash_part_bytes(*setup.flash_part), 0xFF);
    const std::vector<std::uint8_t> old_image =
        test::image_bytes({.version = OLD_VERSION, .code_size = 700, .seed = 7});
    for (std::uint32_t start = 0; start + SECTION <= setup.flash.size(); start += SECTION) {
        std::copy(old_image.begin(), old_image.end(), setup.flash.begin() + start);
    }
    return setup;
}

// --- One in-process run of the tool on a fresh machine ---

struct RunResult {
    int status = 0;
    std::string out;
    std::vector<std::vector<std::uint8_t>> flash;
    std::vector<FirmwareVersion> running;
    std::vector<bool> touched;
    std::vector<MailboxCommand> log;  // of the logged controller
};

// The run reads korvfw.cfg from the current folder: `settings` is written
// there for the run (nothing when empty) and removed after it.
RunResult run_tool(const std::vector<ControllerSetup>& specs, std::vector<std::string> words,
                   std::optional<std::size_t> logged = std::nullopt,
                   const std::string& settings = "") {
    if (!settings.empty()) {
        test::write_file("korvfw.cfg", settings);
    }
    reset_tool_state();
    Machine machine;
    for (const ControllerSetup& setup : specs) {
        machine.add_controller(setup);
    }
    if (logged) {
        machine.controller(*logged).set_command_log(true);
    }
    StringSink sink;
    console_set_sink(&sink);
    std::optional<sim::MachineInstall> installed(std::in_place, machine);
    words.insert(words.begin(), "korvfw");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    RunResult result;
    result.status = tool_main(static_cast<int>(words.size()), argv.data());
    installed.reset();
    console_set_sink(nullptr);
    // The firmware takes what the tool posted last, as after the host has gone.
    machine.settle();
    result.out = std::move(sink.text);
    for (std::size_t i = 0; i < machine.controller_count(); ++i) {
        result.flash.push_back(machine.controller(i).flash());
        result.running.push_back(machine.controller(i).running_version());
        result.touched.push_back(machine.controller(i).flash_touched());
    }
    if (logged) {
        result.log = machine.controller(*logged).command_log();
    }
    if (!settings.empty()) {
        std::remove("korvfw.cfg");
    }
    return result;
}

const char* const ONE_AT_A_TIME = "[Customer]\nSEQUENTIAL = 1\n";

// The first difference between two runs' standard output, exit status and
// every controller's flash, running version and touch.
testing::AssertionResult same_results(const RunResult& a, const RunResult& b) {
    if (a.out != b.out) {
        return testing::AssertionFailure() << "standard output:\n" << a.out << "---\n" << b.out;
    }
    if (a.status != b.status) {
        return testing::AssertionFailure() << "status " << a.status << " and " << b.status;
    }
    for (std::size_t i = 0; i < a.flash.size() && i < b.flash.size(); ++i) {
        if (a.flash[i] != b.flash[i] || !(a.running[i] == b.running[i]) ||
            a.touched[i] != b.touched[i]) {
            return testing::AssertionFailure() << "controller " << i;
        }
    }
    return testing::AssertionSuccess();
}

struct BothWays {
    RunResult at_once;
    RunResult one_at_a_time;
};

// The words run with the blocks at once and one at a time.
BothWays run_both_ways(const std::vector<ControllerSetup>& specs,
                       const std::vector<std::string>& words, const std::string& settings = "") {
    return {run_tool(specs, words, std::nullopt, settings),
            run_tool(specs, words, std::nullopt, settings + ONE_AT_A_TIME)};
}

// --- Phases: where in a run a command falls ---

// PartSetup: the three set-up commands that follow the identification of the
// one part that needs them; their outcome is not reported.
enum class Step { Probe, Identify, PartSetup, Version, Erase, Start, Data, Last, Read, Activation };

struct Phase {
    Step step;
    int section = 0;  // 1 or 2 for the flash steps
    friend bool operator==(const Phase&, const Phase&) = default;
};

bool is_read(const MailboxCommand& command) {
    return command.opcode == OP_READ;
}

Phase phase_of(const MailboxCommand& c) {
    const int section = static_cast<int>(c.parameter / SECTION) + 1;
    switch (c.opcode) {
        case OP_READ:
            if (c.space == MEM_SPACE_REGISTERS) {
                return {Step::Probe};
            }
            if (c.space == MEM_SPACE_SPI) {
                return {Step::Identify};
            }
            if (c.space == MEM_SPACE_CODE) {
                return {Step::Version};
            }
            return {Step::Read, section};
        case OP_FLASH_SETUP:
            return {c.data_low == 0x80 ? Step::Identify : Step::PartSetup};
        case OP_FLASH_PART_SETUP_1:
        case OP_FLASH_PART_SETUP_2:
            return {Step::PartSetup};
        case OP_FLASH_ERASE:
            return {Step::Erase, section};
        case OP_FLASH_PROGRAM_START:
        case OP_FLASH_PROGRAM_START_ALT:
            return {Step::Start, section};
        case OP_FLASH_PROGRAM_DATA:
            return {Step::Data, section};
        case OP_FLASH_PROGRAM_LAST:
            return {Step::Last, section};
        case OP_WRITE:
            return {Step::Activation};
        default:
            ADD_FAILURE() << "unexpected opcode " << int{c.opcode};
            return {Step::Probe};
    }
}

std::string phase_name(const Phase& p) {
    static const char* const names[] = {"probe",     "identify",      "part set-up", "version read",
                                        "erase",     "program start", "data",        "last chunk",
                                        "read-back", "activation"};
    std::string name = names[static_cast<int>(p.step)];
    return p.section ? name + " " + std::to_string(p.section) : name;
}

enum class Kind { Stall, Vanish };

const char* kind_name(Kind kind) {
    return kind == Kind::Stall ? "stall" : "vanish";
}

// What a fault after n commands does to a run whose clean command log is `log`.
struct Effect {
    bool absent = false;                 // vanished before the scan: not on the bus
    std::uint64_t taken = 0;             // commands the faulty firmware takes in all
    std::optional<std::size_t> failing;  // the first command that does not complete
};

// A stall takes n commands and never the phase 1 of the next. A vanish takes
// n commands; a read among them fails at its own answer (the poll after its
// phase 2 is taken reads 0xFF), any other command at the next one's first
// poll. A last command the tool does not wait on completes either way.
Effect effect_of(Kind kind, std::uint64_t n, const std::vector<MailboxCommand>& log) {
    Effect e;
    const std::size_t total = log.size();
    if (kind == Kind::Vanish && n == 0) {
        e.absent = true;
        return e;
    }
    e.taken = std::min<std::uint64_t>(n, total);
    if (kind == Kind::Vanish && is_read(log[n - 1])) {
        e.failing = n - 1;
    } else if (n < total) {
        e.failing = n;
    }
    return e;
}

std::string point_phase(const Effect& e, const std::vector<MailboxCommand>& log) {
    if (e.absent) {
        return "absent from the scan";
    }
    return e.failing ? phase_name(phase_of(log[*e.failing])) : "after the last command";
}

// --- Output: blocks per controller ---

std::string header(int position, const PciLocation& at) {
    char text[64];
    std::snprintf(text, sizeof text, "%d > Bus:0x%02X Device:0x%02X Function:0x%02X\n", position,
                  at.bus, at.device, at.function);
    return text;
}

// The block bodies (after each header line) of an operation's whole output.
std::vector<std::string> split_bodies(const std::string& out, const std::string& last_line) {
    std::vector<std::string> bodies;
    EXPECT_EQ(out.rfind("\n", 0), 0u);
    EXPECT_TRUE(out.size() >= last_line.size() &&
                out.compare(out.size() - last_line.size(), last_line.size(), last_line) == 0);
    std::size_t at = 1;
    const std::size_t end = out.size() - last_line.size();
    for (int position = 1; at < end; ++position) {
        const std::size_t line_end = out.find('\n', at);
        const std::string mark = std::to_string(position) + " > Bus:";
        EXPECT_EQ(out.compare(at, mark.size(), mark), 0) << out;
        std::size_t next = out.find("\n" + std::to_string(position + 1) + " > Bus:", line_end);
        next = next == std::string::npos || next >= end ? end : next + 1;
        bodies.push_back(out.substr(line_end + 1, next - line_end - 1));
        at = next;
    }
    return bodies;
}

// The whole output of an operation from its block bodies; the controller at
// `skip` (if any) is not on the bus.
constexpr std::size_t NONE = SIZE_MAX;

std::string assemble(const std::vector<ControllerSetup>& specs,
                     const std::vector<std::string>& bodies, std::size_t skip,
                     const std::string& last_line) {
    std::string out = "\n";
    int position = 0;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (skip != i) {
            out += header(++position, specs[i].location) + bodies[i];
        }
    }
    return out + last_line;
}

std::string abort_line(StatusCode code) {
    return code == ERR_TIMEOUT            ? "\nProcess Aborted, Operation timed out (-1)\n"
           : code == ERR_TRANSFER         ? "\nProcess Aborted, Transfer error (-2)\n"
           : code == ERR_DATA_MISMATCH    ? "\nProcess Aborted, Data not match (-3)\n"
           : code == ERR_SPIROM_NOT_FOUND ? "\nProcess Aborted, SPIROM not found (-8)\n"
                                          : "?";
}

int section_count(const std::vector<MailboxCommand>& log, Step step) {
    int count = 0;
    for (const MailboxCommand& c : log) {
        const Phase p = phase_of(c);
        if (p.step == step) {
            count = std::max(count, p.section);
        }
    }
    return count;
}

// The faulty controller's /U block when `failing` is the first command that
// does not complete: the same fault also fails every command after it.
std::string update_body(Kind kind, const Phase& p, int sections) {
    const StatusCode code = kind == Kind::Stall ? ERR_TIMEOUT : ERR_TRANSFER;
    if (p.step == Step::Probe || p.step == Step::Identify) {
        return abort_line(ERR_SPIROM_NOT_FOUND) + "\n";
    }
    // A failed part set-up still yields the part: the version read fails next.
    const bool before_erase = p.step == Step::PartSetup || p.step == Step::Version;
    std::string body = "Current   : " + (before_erase ? "unknown" : OLD_TEXT) +
                       "\nUpdate to : " + NEW_TEXT +
                       " (SVID:SSID = 0x5e2b:0x7c30)\nStart to update firmware...\n";
    const bool programming = p.step == Step::Erase || p.step == Step::Start ||
                             p.step == Step::Data || p.step == Step::Last;
    for (int s = 1; s <= sections; ++s) {
        const std::string n = std::to_string(s);
        if (before_erase || (programming && p.section == s)) {
            body += "Update Section " + n + "  Fail\n";
            break;
        }
        body += "Update Section " + n + "  Done\n";
        if (p.step == Step::Read && p.section == s) {
            body += "Verify Section " + n + "  Fail\n";
            break;
        }
        body += "Verify Section " + n + "  OK\n";
    }
    return body + abort_line(code) + "\n";
}

// The faulty controller's /C block.
// The faulty controller's /C block; a failed part set-up still yields the
// part, and every section read after it fails.
std::string verify_body(const Phase& p, int sections) {
    if (p.step == Step::Probe || p.step == Step::Identify) {
        return abort_line(ERR_SPIROM_NOT_FOUND) + "\n";
    }
    std::string body = "Start to verify firmware...\n";
    for (int s = 1; s <= sections; ++s) {
        body += "Section " + std::to_string(s) + (s < p.section ? "  Pass\n" : "  Fail\n");
    }
    return body + abort_line(ERR_DATA_MISMATCH) + "\n";
}

// The "Pass"/"Fail" words of each block of a /C output.
std::vector<std::vector<bool>> verdicts(const std::string& out) {
    std::vector<std::vector<bool>> result;
    for (const std::string& body : split_bodies(out, "Verify Finished!!!\n")) {
        std::vector<bool> passes;
        std::istringstream lines(body);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Section ", 0) == 0) {
                passes.push_back(line.size() > 4 && line.substr(line.size() - 4) == "Pass");
            }
        }
        result.push_back(passes);
    }
    return result;
}

// --- Summary of a matrix ---

class Tally {
  public:
    // Counts the point; false when a sanitized build leaves it out.
    bool add(Kind kind, const std::string& phase) {
        if (SANITIZED && !seen_.insert({kind, phase}).second) {
            return false;
        }
        if (counts_.find(phase) == counts_.end()) {
            order_.push_back(phase);
        }
        ++counts_[phase];
        ++by_kind_[kind];
        ++total_;
        return true;
    }
    std::size_t total() const { return total_; }
    std::size_t total(Kind kind) const {
        auto found = by_kind_.find(kind);
        return found == by_kind_.end() ? 0 : found->second;
    }
    std::string text() const {
        std::string out;
        for (const std::string& phase : order_) {
            out += (out.empty() ? "" : ", ") + phase + " " + std::to_string(counts_.at(phase));
        }
        return out;
    }

  private:
    std::vector<std::string> order_;
    std::map<std::string, std::size_t> counts_;
    std::map<Kind, std::size_t> by_kind_;
    std::size_t total_ = 0;
    std::set<std::pair<Kind, std::string>> seen_;
};

// Every point from first to last in steps, plus a few around each change of
// phase, the start and the end.
std::vector<std::uint64_t> spread_points(const std::vector<MailboxCommand>& log,
                                         std::uint64_t step) {
    const std::uint64_t total = log.size();
    std::set<std::uint64_t> points;
    for (std::uint64_t n = 0; n <= total; n += step) {
        points.insert(n);
    }
    for (std::uint64_t n = 0; n <= std::min<std::uint64_t>(16, total); ++n) {
        points.insert(n);
    }
    for (std::uint64_t i = 1; i < total; ++i) {
        if (!(phase_of(log[i]) == phase_of(log[i - 1]))) {
            for (std::uint64_t n = i > 3 ? i - 3 : 0; n <= std::min(i + 3, total); ++n) {
                points.insert(n);
            }
        }
    }
    for (std::uint64_t n = total > 3 ? total - 3 : 0; n <= total; ++n) {
        points.insert(n);
    }
    return {points.begin(), points.end()};
}

std::vector<std::uint64_t> every_point(std::uint64_t total) {
    std::vector<std::uint64_t> points;
    for (std::uint64_t n = 0; n <= total; ++n) {
        points.push_back(n);
    }
    return points;
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::uint8_t b : bytes) {
        hash = (hash ^ b) * 0x100000001b3ull;
    }
    return hash;
}

class FaultMatrix : public ::testing::Test {
  protected:
    // The tool reads korvfw.cfg from the current folder: run in an empty one.
    static void SetUpTestSuite() {
        folder_ = new test::TempDir;
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        start_folder_ = here;
        ASSERT_EQ(chdir(folder_->path().c_str()), 0);
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(chdir(start_folder_.c_str()), 0);
        delete folder_;
        folder_ = nullptr;
    }

    static std::string write_image(const std::vector<std::uint8_t>& image) {
        const std::string name = (folder_->path() / "fw.bin").string();
        test::write_file(name, image);
        return name;
    }

    // One summary line on standard output, also kept as test properties.
    void report(const std::string& title, const Tally& tally, double seconds) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "fault matrix (%s): stall %zu + vanish %zu points = %zu runs; %s; %.1f s%s",
                      title.c_str(), tally.total(Kind::Stall), tally.total(Kind::Vanish),
                      tally.total(), tally.text().c_str(), seconds,
                      SANITIZED ? " (sanitized build: one point per phase and kind)" : "");
        std::printf("%s\n", line);
        RecordProperty("runs", static_cast<int>(tally.total()));
        RecordProperty("phases", tally.text());
    }

    // `words` with the fault on controller `faulty` after each of `points`
    // commands of the clean run's `log`, for both kinds, run at once and one
    // at a time, which must agree; `check` is given the kind, what the fault
    // does and the run. Stops at the first fatal failure.
    template <typename Check>
    void each_fault_point(const std::vector<ControllerSetup>& specs, std::size_t faulty,
                          const std::vector<MailboxCommand>& log,
                          const std::vector<std::uint64_t>& points,
                          const std::vector<std::string>& words, Tally& tally, Check check) {
        for (Kind kind : {Kind::Stall, Kind::Vanish}) {
            for (std::uint64_t n : points) {
                const Effect effect = effect_of(kind, n, log);
                if (!tally.add(kind, point_phase(effect, log))) {
                    continue;
                }
                SCOPED_TRACE(std::string(kind_name(kind)) + " after " + std::to_string(n) +
                             " commands (" + point_phase(effect, log) + ")");
                std::vector<ControllerSetup> faulted = specs;
                (kind == Kind::Stall ? faulted[faulty].faults.stall_after_commands
                                     : faulted[faulty].faults.vanish_after_commands) = n;
                const BothWays both = run_both_ways(faulted, words);
                ASSERT_TRUE(same_results(both.at_once, both.one_at_a_time));
                check(kind, effect, both.at_once);
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }

    // /U at every fault point (or, with a stride, at spread_points), for both
    // kinds, with the faulty controller at `faulty`. Each point's flash, as
    // left, is then checked with /C on the same machine without the fault.
    void update_matrix(const std::string& title, const std::vector<ControllerSetup>& specs,
                       std::size_t faulty, const std::vector<std::uint8_t>& image,
                       std::optional<std::uint64_t> stride) {
        const auto started = std::chrono::steady_clock::now();
        const std::string file = write_image(image);
        const RunResult clean = run_tool(specs, {"/U", file}, faulty);
        ASSERT_EQ(clean.status, 0) << clean.out;
        const std::vector<std::string> bodies = split_bodies(clean.out, "Update Finished!!!\n");
        ASSERT_EQ(bodies.size(), specs.size());
        ASSERT_EQ(assemble(specs, bodies, NONE, "Update Finished!!!\n"), clean.out);
        const std::vector<MailboxCommand>& log = clean.log;
        const int sections = section_count(log, Step::Erase);
        ASSERT_GE(sections, 1);

        // The new image as the clean run left it in each section, and where in
        // the log each section's erase and the write of its last image byte are.
        const std::vector<std::uint8_t>& cleaned = clean.flash[faulty];
        ASSERT_EQ(validate_image(cleaned.data(), SECTION), STATUS_OK);
        const std::size_t image_bytes = image_size(cleaned.data());
        std::vector<std::size_t> erase_at(sections + 1), image_done_at(sections + 1);
        for (std::size_t i = 0; i < log.size(); ++i) {
            const Phase p = phase_of(log[i]);
            if (p.step == Step::Erase) {
                erase_at[p.section] = i;
            } else if (p.step == Step::Data || p.step == Step::Last) {
                const std::uint32_t end_byte = (p.section - 1) * SECTION + image_bytes - 1;
                if (log[i].parameter <= end_byte && end_byte < log[i].parameter + log[i].length) {
                    image_done_at[p.section] = i;
                }
            }
        }

        std::unordered_map<std::uint64_t, RunResult> checks;  // /C by the faulty flash
        const std::vector<std::uint64_t> points =
            stride ? spread_points(log, *stride) : every_point(log.size());
        Tally tally;
        each_fault_point(
            specs, faulty, log, points, {"/U", file}, tally,
            [&](Kind kind, const Effect& effect, const RunResult& r) {
                // The output: the faulty block as its phase gives, every other
                // block as in the clean run.
                std::vector<std::string> expected = bodies;
                if (effect.failing) {
                    expected[faulty] = update_body(kind, phase_of(log[*effect.failing]), sections);
                }
                ASSERT_EQ(r.out, assemble(specs, expected, effect.absent ? faulty : NONE,
                                          "Update Finished!!!\n"));
                ASSERT_EQ(r.status, effect.failing ? 1 : 0);

                // Every other controller is updated and activated in full.
                for (std::size_t i = 0; i < specs.size(); ++i) {
                    if (i != faulty) {
                        ASSERT_TRUE(r.flash[i] == clean.flash[i]) << "controller " << i;
                        ASSERT_EQ(r.running[i], NEW_VERSION) << "controller " << i;
                    }
                }
                // The faulty one: each section holds the old image until its erase
                // is taken, the whole new image once its last image byte is, and
                // the new firmware runs only after the last activation write.
                ASSERT_EQ(r.running[faulty],
                          effect.taken == log.size() ? NEW_VERSION : OLD_VERSION);
                std::vector<bool> expect_pass;
                for (int s = 1; s <= sections; ++s) {
                    const std::size_t at = (s - 1) * SECTION;
                    const auto begin = r.flash[faulty].begin() + at;
                    const bool old_held = effect.taken <= erase_at[s];
                    const bool new_held = effect.taken > image_done_at[s];
                    if (old_held) {
                        ASSERT_TRUE(
                            std::equal(begin, begin + SECTION, specs[faulty].flash.begin() + at))
                            << "section " << s;
                    } else if (new_held) {
                        ASSERT_TRUE(std::equal(begin, begin + image_bytes, cleaned.begin()))
                            << "section " << s;
                    }
                    expect_pass.push_back(old_held || new_held);
                }
                if (effect.taken == log.size()) {
                    ASSERT_TRUE(r.flash[faulty] == cleaned);
                }

                // A later /C without the fault: the faulty block as predicted,
                // and every Pass on a section that holds a whole valid image,
                // the old or the new, checked on the bytes themselves.
                const std::uint64_t key = fnv1a(r.flash[faulty]);
                auto found = checks.find(key);
                if (found == checks.end()) {
                    std::vector<ControllerSetup> after = specs;
                    for (std::size_t i = 0; i < specs.size(); ++i) {
                        after[i].flash = r.flash[i];
                    }
                    found = checks.emplace(key, run_tool(after, {"/C"})).first;
                }
                const RunResult& check = found->second;
                ASSERT_TRUE(check.flash[faulty] == r.flash[faulty]);  // not a hash collision
                const std::vector<std::vector<bool>> passes = verdicts(check.out);
                ASSERT_EQ(passes.size(), specs.size()) << check.out;
                bool all_pass = true;
                for (std::size_t i = 0; i < specs.size(); ++i) {
                    const std::vector<bool> want =
                        i == faulty ? expect_pass : std::vector<bool>(passes[i].size(), true);
                    ASSERT_EQ(passes[i], want) << check.out;
                    for (std::size_t s = 0; s < passes[i].size(); ++s) {
                        all_pass = all_pass && passes[i][s];
                        const std::uint8_t* bytes = r.flash[i].data() + s * SECTION;
                        const bool valid = validate_image(bytes, SECTION) == STATUS_OK;
                        ASSERT_EQ(valid, bool(passes[i][s])) << "controller " << i;
                        if (valid) {
                            const std::size_t size = image_size(bytes);
                            const bool is_new = std::equal(bytes, bytes + size, cleaned.data());
                            const bool is_old = std::equal(bytes, bytes + size,
                                                           specs[i].flash.data() + s * SECTION);
                            ASSERT_TRUE(is_new || is_old) << "controller " << i << " section " << s;
                        }
                    }
                }
                ASSERT_EQ(check.status, all_pass ? 0 : 1);
            });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        report(title + ", " + std::to_string(log.size()) + " commands, " +
                   std::to_string(checks.size()) + " /C checks",
               tally, seconds);
    }

    // /C on the points of `points` for both kinds: it never changes a flash,
    // and the faulty block ends with an abort line whatever command fails.
    void verify_matrix(const std::string& title, const std::vector<ControllerSetup>& specs,
                       std::size_t faulty, std::uint64_t stride) {
        const auto started = std::chrono::steady_clock::now();
        const RunResult clean = run_tool(specs, {"/C"}, faulty);
        ASSERT_EQ(clean.status, 0) << clean.out;
        const std::vector<std::string> bodies = split_bodies(clean.out, "Verify Finished!!!\n");
        ASSERT_EQ(assemble(specs, bodies, NONE, "Verify Finished!!!\n"), clean.out);
        const std::vector<MailboxCommand>& log = clean.log;
        const int sections = section_count(log, Step::Read);
        ASSERT_GE(sections, 1);

        Tally tally;
        each_fault_point(
            specs, faulty, log, spread_points(log, stride), {"/C"}, tally,
            [&](Kind, const Effect& effect, const RunResult& r) {
                std::vector<std::string> expected = bodies;
                if (effect.failing) {
                    expected[faulty] = verify_body(phase_of(log[*effect.failing]), sections);
                }
                ASSERT_EQ(r.out, assemble(specs, expected, effect.absent ? faulty : NONE,
                                          "Verify Finished!!!\n"));
                ASSERT_EQ(r.status, effect.failing ? 1 : 0);
                for (std::size_t i = 0; i < specs.size(); ++i) {
                    ASSERT_FALSE(r.touched[i]) << "controller " << i;
                    ASSERT_EQ(r.running[i], OLD_VERSION) << "controller " << i;
                }
            });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        report(title + ", " + std::to_string(log.size()) + " commands", tally, seconds);
    }

    static test::TempDir* folder_;
    static std::string start_folder_;
};

test::TempDir* FaultMatrix::folder_ = nullptr;
std::string FaultMatrix::start_folder_;

// A 1 KiB image: a /U of a two-section part is a few hundred commands, so
// every one of them is a fault point.
std::vector<std::uint8_t> small_image() {
    return test::image_bytes({.version = NEW_VERSION, .code_size = 1000, .seed = 3});
}

// The faulty part needs the set-up commands after its identification and
// holds one section.
TEST_F(FaultMatrix, UpdateEveryCommandFaultyControllerFirst) {
    update_matrix(
        "/U every command, 1 KiB image, faulty MX25L5121E first",
        {controller(3, "MX25L5121E"), controller(4, "MX25L1021E"), controller(5, "SST25VF010A")}, 0,
        small_image(), std::nullopt);
}

// The faulty part is the last record of the catalogue (23 ID reads), holds two
// sections and takes the SST program start.
TEST_F(FaultMatrix, UpdateEveryCommandFaultyControllerInTheMiddle) {
    update_matrix(
        "/U every command, 1 KiB image, faulty SST25VF010A in the middle",
        {controller(3, "MX25L1021E"), controller(4, "SST25VF010A"), controller(5, "MX25L5121E")}, 1,
        small_image(), std::nullopt);
}

// A whole section's image (the file padded to 64 KiB): every phase change and
// a spread over the long data and read-back runs.
TEST_F(FaultMatrix, UpdateSpreadOverASixtyFourKiBImage) {
    if (SANITIZED) {
        GTEST_SKIP() << "the same commands as the 1 KiB matrices, only more of them";
    }
    update_matrix("/U spread, 64 KiB image, faulty MX25L1021E first",
                  {controller(3, "MX25L1021E"), controller(4, "MX25L5121E")}, 0,
                  test::image_bytes(
                      {.version = NEW_VERSION, .code_size = 1000, .seed = 3, .pad_to = SECTION}),
                  70);
}

// /C reads whole sections whatever the image: every command of the probe and
// identification, every phase change, and a spread over the reads.
TEST_F(FaultMatrix, VerifySpreadFaultyControllerInTheMiddle) {
    verify_matrix(
        "/C spread, faulty MX25L1021E in the middle",
        {controller(3, "MX25L5121E"), controller(4, "MX25L1021E"), controller(5, "MX25L5121E")}, 1,
        128);
}

TEST_F(FaultMatrix, VerifySpreadFaultyControllerWithPartSetUpFirst) {
    verify_matrix("/C spread, faulty MX25L5121E first",
                  {controller(3, "MX25L5121E"), controller(4, "SST25VF010A")}, 0, 128);
}

// Machines of 1 to 10 controllers mixing parts, ID pairs, stalls, vanishing,
// write-protection and a missing flash chip: /U, then /C, /D and /T on what it
// left, give the same output, status and flash at once as one at a time.
TEST_F(FaultMatrix, AtOnceAndOneAtATimeAgreeOnMixedMachines) {
    const char* const parts[] = {"MX25L1021E", "MX25L5121E", "SST25VF010A", "PM25LD020C",
                                 "AT25FS010"};
    const std::string file = write_image(small_image());
    const std::string target = "[Customer]\nFWVERSION1 = 120516\nFWVERSION2 = 000104\n";
    for (int count = 1; count <= 10; ++count) {
        SCOPED_TRACE(std::to_string(count) + " controllers");
        std::vector<ControllerSetup> specs;
        for (int k = 0; k < count; ++k) {
            // Buses in an order other than the table's, so that the blocks
            // appear in the table's order and not the machine file's.
            ControllerSetup setup = controller(40 - 3 * k, parts[k % 5]);
            setup.vendor_id = SUPPORTED_CONTROLLER_IDS[(k * 3) % 4].vendor_id;
            setup.device_id = SUPPORTED_CONTROLLER_IDS[(k * 3) % 4].device_id;
            if (k % 4 == 3) {
                setup.faults.write_protected = true;
            }
            if (k % 5 == 2) {
                setup.faults.stall_after_commands = 40 + 13 * k;
            }
            if (k % 7 == 5) {
                setup.faults.vanish_after_commands = 100 + k;
            }
            if (k == 8) {
                setup.flash_part = nullptr;  // no chip answers
                setup.flash.clear();
            }
            specs.push_back(setup);
        }
        const BothWays update = run_both_ways(specs, {"/U", file});
        ASSERT_TRUE(same_results(update.at_once, update.one_at_a_time)) << "/U";
        std::vector<ControllerSetup> after = specs;
        for (std::size_t i = 0; i < after.size(); ++i) {
            after[i].flash = update.at_once.flash[i];
            after[i].running_version = update.at_once.running[i];
            after[i].faults = {};
        }
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"/C"}, {"/D"}, {"/T"}, {"/V", "/C"}}) {
            const BothWays both = run_both_ways(after, words, words[0] == "/T" ? target : "");
            ASSERT_TRUE(same_results(both.at_once, both.one_at_a_time)) << words.back();
        }
    }
}

}  // namespace
}  // namespace korvfw
