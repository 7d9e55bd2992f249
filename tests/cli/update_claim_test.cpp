// SPDX-License-Identifier: Apache-2.0
// The update takes each controller just before its first erase and gives it
// back when its block ends; a controller it cannot take is left untouched.
// Run in-process on a simulated machine with a recording claim.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/run_record.h"
#include "cli/entry.h"
#include "cli/tool_state.h"
#include "flash/catalogue.h"
#include "image_builder.h"
#include "platform/controller_claim.h"
#include "platform/system_log.h"
#include "sim/model/machine.h"
#include "support/temp_dir.h"

namespace korvfw {
namespace {

using sim::ControllerSetup;
using sim::Machine;

// Each controller's calls, in order, under its bus number.
using ClaimEvents = std::map<int, std::vector<std::string>>;

// Records each call with what the controller's flash had seen by then. The
// blocks may run at once, each on its own thread: what is kept is each
// controller's own order.
class RecordingClaim : public ControllerClaim {
  public:
    explicit RecordingClaim(Machine& machine) : machine_(machine) {}

    StatusCode claim(PciLocation at) override {
        const sim::FlashActivity& seen = machine_.controller_at(at)->flash_activity();
        add(at, "claim: " + std::to_string(seen.erase_commands) + " erases");
        if (refuse && *refuse == at) {
            console_print("Controller in use\n");
            return ERR_TRANSFER;
        }
        return STATUS_OK;
    }
    bool holds(PciLocation) const override { return true; }
    void release(PciLocation at) override {
        const sim::FlashActivity& seen = machine_.controller_at(at)->flash_activity();
        add(at, "release: " + std::to_string(seen.activations) + " activations");
        if (unbound && *unbound == at) {
            console_print_recorded(NOTE_DRIVER_NOT_BOUND, "Cannot attach driver to %s again\n",
                                   pci_function_name(at).c_str());
        }
    }

    ClaimEvents events;
    std::optional<PciLocation> refuse;
    std::optional<PciLocation> unbound;  // its release says the driver was not bound again

  private:
    void add(PciLocation at, std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events[at.bus].push_back(std::move(event));
    }

    Machine& machine_;
    std::mutex mutex_;
};

// Keeps the lines the update leaves in the system log.
class RecordingLog : public SystemLog {
  public:
    void record(bool failure, const char* line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines.push_back(std::string(failure ? "failure: " : "") + line);
    }
    std::vector<std::string> lines;

  private:
    std::mutex mutex_;
};

ControllerSetup controller(int bus, bool write_protected = false) {
    ControllerSetup setup;
    setup.location = {bus, 0, 0};
    setup.vendor_id = 0x5E2B;
    setup.device_id = 0x7C30;
    setup.running_version = {{0x12, 0x05, 0x16, 0x00, 0x01, 0x03}};
    setup.running_version_given = true;
    setup.flash_part = find_flash_part_by_name("MX25L1021E");
    setup.flash.assign(flash_part_bytes(*setup.flash_part), 0xFF);
    setup.faults.write_protected = write_protected;
    return setup;
}

class UpdateClaim : public ::testing::Test {
  protected:
    // The tool reads korvfw.cfg from the current folder: run in an empty one.
    void SetUp() override {
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        start_ = here;
        ASSERT_EQ(chdir(folder_.path().c_str()), 0);
        korvimg::ImageRecipe recipe;
        recipe.version = {{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}};
        std::vector<std::uint8_t> image;
        std::string error;
        ASSERT_TRUE(korvimg::build_image(recipe, image, error)) << error;
        test::write_file(folder_ / "fw.bin", image);
    }
    void TearDown() override { EXPECT_EQ(chdir(start_.c_str()), 0); }

    struct Run {
        int status;
        std::string out;
        ClaimEvents events;
        std::vector<std::uint64_t> erases;
        std::vector<std::string> log;
    };

    // One run of the tool on a fresh machine; with `recording`, the claim
    // records (and may refuse), else the default claim is in place.
    Run run(const std::vector<ControllerSetup>& setups, std::vector<std::string> words,
            bool recording = true, std::optional<PciLocation> refuse = std::nullopt,
            std::optional<PciLocation> unbound = std::nullopt) {
        reset_tool_state();
        Machine machine;
        for (const ControllerSetup& setup : setups) {
            machine.add_controller(setup);
        }
        RecordingClaim claim(machine);
        claim.refuse = refuse;
        claim.unbound = unbound;
        StringSink sink;
        console_set_sink(&sink);
        std::optional<sim::MachineInstall> installed(std::in_place, machine);
        controller_claim_install(recording ? &claim : nullptr);
        RecordingLog log;
        system_log_install(&log);
        words.insert(words.begin(), "korvfw");
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        Run result{
            tool_main(static_cast<int>(words.size()), argv.data()), "", claim.events, {}, {}};
        controller_claim_install(nullptr);
        system_log_install(nullptr);
        installed.reset();
        console_set_sink(nullptr);
        result.out = sink.text;
        result.events = claim.events;
        result.log = log.lines;
        for (std::size_t i = 0; i < machine.controller_count(); ++i) {
            result.erases.push_back(machine.controller(i).flash_activity().erase_commands);
        }
        return result;
    }

    test::TempDir folder_;
    std::string start_;
};

TEST_F(UpdateClaim, EachControllerIsTakenBeforeItsFirstEraseAndGivenBackAfterActivation) {
    const std::vector<ControllerSetup> machine{controller(3), controller(4)};
    const Run plain = run(machine, {"/U", "fw.bin"}, false);
    ASSERT_EQ(plain.status, 0) << plain.out;
    const Run claimed = run(machine, {"/U", "fw.bin"});
    EXPECT_EQ(claimed.status, 0);
    EXPECT_EQ(claimed.out, plain.out);
    EXPECT_EQ(claimed.events, (ClaimEvents{{3, {"claim: 0 erases", "release: 1 activations"}},
                                           {4, {"claim: 0 erases", "release: 1 activations"}}}));
}

TEST_F(UpdateClaim, AControllerThatCannotBeTakenIsNotUpdatedAndCountsAsFailed) {
    const std::vector<ControllerSetup> machine{controller(3), controller(4)};
    const Run plain = run(machine, {"/U", "fw.bin"}, false);
    const std::string second_block = plain.out.substr(plain.out.find("2 > Bus"));
    const Run refused = run(machine, {"/U", "fw.bin"}, true, PciLocation{3, 0, 0});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out,
              "\n"
              "1 > Bus:0x03 Device:0x00 Function:0x00\n"
              "Current   : 120516_00_01_03\n"
              "Update to : 120516_00_01_04 (SVID:SSID = 0x5e2b:0x7c30)\n"
              "Start to update firmware...\n"
              "Controller in use\n"
              "\n"
              "Process Aborted, Transfer error (-2)\n"
              "\n" +
                  second_block);
    EXPECT_EQ(refused.erases, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(refused.events, (ClaimEvents{{3, {"claim: 0 erases"}},
                                           {4, {"claim: 0 erases", "release: 1 activations"}}}));
}

TEST_F(UpdateClaim, AFailedUpdateStillGivesTheControllerBack) {
    const Run failed = run({controller(3, true)}, {"/U", "fw.bin"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("Process Aborted, Data not match (-3)\n\nUpdate Finished!!!\n"),
              std::string::npos)
        << failed.out;
    EXPECT_EQ(failed.events, (ClaimEvents{{3, {"claim: 0 erases", "release: 0 activations"}}}));
}

// Every controller the update touched leaves one line, its failure at a
// higher priority: a controller that could not be taken, one whose flash
// refused the image, one without a catalogued flash part. With the blocks at
// once the lines come as the blocks end: compared in bus order.
TEST_F(UpdateClaim, EachControllerTouchedLeavesOneLineInTheSystemLog) {
    ControllerSetup unknown_part = controller(6);
    unknown_part.flash_part = nullptr;
    unknown_part.flash.clear();
    unknown_part.running_version_given = false;
    const Run r = run({controller(3), controller(4), controller(5, true), unknown_part},
                      {"/U", "fw.bin"}, true, PciLocation{4, 0, 0});
    EXPECT_EQ(r.status, 1);
    // No korvfw.cfg and an image without subsystem ID records: none is written.
    const std::string versions = " from 120516_00_01_03 to 120516_00_01_04 subsystem none:none";
    std::vector<std::string> lines = r.log;
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find("0000:")) < b.substr(b.find("0000:"));
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "update 0000:03:00.0 5e2b:7c30 flash MX25L1021E" + versions + " result OK",
                         "failure: update 0000:04:00.0 5e2b:7c30 flash MX25L1021E" + versions +
                             " result Transfer error (-2)",
                         "failure: update 0000:05:00.0 5e2b:7c30 flash MX25L1021E" + versions +
                             " result Data not match (-3)",
                         "failure: update 0000:06:00.0 5e2b:7c30 flash none from unknown to "
                         "120516_00_01_04 subsystem none:none result SPIROM not found (-8)"}));
    for (const char* word : {"/C", "/D", "/T"}) {
        EXPECT_EQ(run({controller(3)}, {word}).log, std::vector<std::string>{}) << word;
    }
}

// The run record holds the facts of the system log's lines, each controller's
// in its own entry, and a line of the claim's release as that controller's
// note, also with the blocks at once.
TEST_F(UpdateClaim, TheRunRecordHoldsTheSystemLogsFactsAndEachBlocksNotes) {
    const std::string record_path = (folder_ / "run.json").string();
    setenv("KORVFW_REPORT", record_path.c_str(), 1);
    const Run r = run({controller(3), controller(4), controller(5, true)}, {"/U", "fw.bin"}, true,
                      PciLocation{4, 0, 0}, PciLocation{3, 0, 0});
    unsetenv("KORVFW_REPORT");
    const nlohmann::json record = nlohmann::json::parse(test::read_file(record_path));
    EXPECT_EQ(record["exit_status"], r.status);
    ASSERT_EQ(record["controllers"].size(), 3u);
    for (const nlohmann::json& c : record["controllers"]) {
        const std::string address = c["address"];
        SCOPED_TRACE(address);
        const auto line = std::find_if(r.log.begin(), r.log.end(), [&](const std::string& l) {
            return l.find(" " + address + " ") != std::string::npos;
        });
        ASSERT_NE(line, r.log.end());
        EXPECT_NE(line->find("flash " + c["flash_part"].get<std::string>() + " from " +
                             c["version_before"].get<std::string>() + " to 120516_00_01_04"),
                  std::string::npos)
            << *line;
        const int code = c["status"]["code"];
        EXPECT_EQ(line->rfind("failure: ", 0) == 0, code < 0) << *line;
        if (code < 0) {
            EXPECT_NE(line->find("(" + std::to_string(code) + ")"), std::string::npos) << *line;
            EXPECT_TRUE(c["version_after"].is_null());
        } else {
            EXPECT_EQ(c["version_after"], "120516_00_01_04");
        }
    }
    EXPECT_EQ(record["controllers"][0]["notes"],
              nlohmann::json::parse(R"([{"kind": "driver_not_bound",
                                         "text": "Cannot attach driver to 0000:03:00.0 again"}])"));
    EXPECT_EQ(record["controllers"][1]["notes"], nlohmann::json::array());
    // No korvfw.cfg: the image carries no subsystem ID records, and a note says so.
    EXPECT_EQ(record["notes"], nlohmann::json::parse(R"([{"kind": "config_not_read",
        "text": "no korvfw.cfg was read, so the image keeps its own subsystem IDs: no SVID or SSID record"}])"));
    EXPECT_EQ(record["subsystem_ids"], nlohmann::json::parse(R"({"svid": null, "ssid": null})"));
}

TEST_F(UpdateClaim, ReadingOperationsTakeNothing) {
    for (const char* word : {"/C", "/D", "/T"}) {
        SCOPED_TRACE(word);
        const Run read = run({controller(3), controller(4)}, {word});
        EXPECT_EQ(read.events, ClaimEvents{});
    }
}

}  // namespace
}  // namespace korvfw
