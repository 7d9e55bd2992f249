// SPDX-License-Identifier: Apache-2.0
// The machine file: what a valid file builds, the defaults, every kind of
// error message, and the loading of flash contents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "sim/machine_file/machine_file.h"
#include "support/temp_dir.h"

namespace korvfw::sim {
namespace {

// `count` controllers with 16 MiB chips each, in a few hundred bytes each.
std::string many_big_chips(int count) {
    std::string text = "{\"controllers\": [";
    for (int i = 0; i < count; ++i) {
        // Each controller sits on bus i, so locations never repeat for up to 256 controllers, and
        // each one claims a 16777216-byte (16 MiB) chip through flash_id and flash_size alone.
        // With 64 of them the parse must stop at the fifth: four chips make exactly 64 MiB, which
        // is allowed, and the fifth would make 80 MiB, hence controllers[4] in the expected error.
        text += std::string(i == 0 ? "" : ", ") + "{\"bus\": " + std::to_string(i) +
                ", \"device\": 0, \"function\": 0, \"vendor_id\": 1, \"device_id\": 2, "
                "\"flash_id\": \"C2 20 18\", \"flash_size\": 16777216}";
    }
    return text + "]}";
}

using korvfw::test::TempDir;
using korvfw::test::write_file;

// The first controller sets every key and mixes the number forms: plain numbers, "0x" strings and
// a decimal digit string. The second sets only the required keys, so it shows every default.
TEST(MachineFile, ReadsEveryKey) {
    TempDir dir;
    // Three bytes, far fewer than the part holds, so the padding beyond them can be checked.
    write_file(dir / "flash.bin", std::string("\x01\x02\x03", 3));
    const std::string text = R"({"controllers": [
        {"bus": 3, "device": "0x1F", "function": 7, "vendor_id": "0x5E2B", "device_id": 31792,
         "running_version": "120516_00_01_03", "probe_byte": "0x1a",
         "flash_part": "MX25L1021E", "flash_id": "C2 22 10", "flash_file": "flash.bin",
         "driver": "xhci_hcd",
         "faults": {"stall_after_commands": 5, "vanish_after_commands": "7",
                    "write_protected": true, "driver_refuses_unbind": true,
                    "driver_refuses_bind": true}},
        {"bus": 0, "device": 0, "function": 0, "vendor_id": 1, "device_id": 2}
    ]})";
    MachineSetup setup;
    std::string error;
    // The relative flash_file name is resolved against dir.path(), the folder passed in.
    ASSERT_TRUE(parse_machine(text, dir.path(), setup, error)) << error;
    ASSERT_EQ(setup.controllers.size(), 2u);
    const ControllerSetup& c = setup.controllers[0];
    // The string "0x1F" for device is read as hexadecimal, giving 31.
    EXPECT_EQ(c.location, (PciLocation{3, 31, 7}));
    EXPECT_EQ(c.vendor_id, 0x5E2B);
    // The decimal 31792 given for device_id is 0x7C30.
    EXPECT_EQ(c.device_id, 0x7C30);
    // In "120516_00_01_03" the underscores are skipped and each pair of hex digits becomes one
    // byte, in order.
    EXPECT_EQ(c.running_version, (FirmwareVersion{{0x12, 0x05, 0x16, 0x00, 0x01, 0x03}}));
    // A lower-case hex string such as "0x1a" is accepted.
    EXPECT_EQ(c.probe_byte, 0x1A);
    ASSERT_NE(c.flash_part, nullptr);
    EXPECT_STREQ(c.flash_part->part_name, "MX25L1021E");
    EXPECT_EQ(c.flash_id, (std::array<std::uint8_t, 3>{0xC2, 0x22, 0x10}));
    // The size comes from the named part, not from the three-byte file; flash_id only overrides
    // the ID the chip answers.
    ASSERT_EQ(c.flash.size(), 0x20000u);  // the part's size
    EXPECT_EQ(c.flash[0], 0x01);
    EXPECT_EQ(c.flash[2], 0x03);
    // Bytes past the end of the file are filled with 0xFF, as on an erased chip.
    EXPECT_EQ(c.flash[3], 0xFF);  // padded
    // The stored name is the full path, joined with the folder, not the name as written in the
    // file.
    EXPECT_EQ(c.flash_file, (dir / "flash.bin").string());
    EXPECT_EQ(c.faults.stall_after_commands, 5u);
    // "7" is a digit string, and it is read as the number 7.
    EXPECT_EQ(c.faults.vanish_after_commands, 7u);
    EXPECT_TRUE(c.faults.write_protected);
    EXPECT_EQ(c.driver, "xhci_hcd");
    EXPECT_TRUE(c.faults.driver_refuses_unbind);
    EXPECT_TRUE(c.faults.driver_refuses_bind);

    // Defaults: version zero, probe byte 0, no chip, no faults.
    const ControllerSetup& d = setup.controllers[1];
    // A FirmwareVersion built with no arguments is all zero bytes.
    EXPECT_EQ(d.running_version, (FirmwareVersion{}));
    EXPECT_EQ(d.probe_byte, 0);
    EXPECT_EQ(d.flash_part, nullptr);
    EXPECT_FALSE(d.flash_id.has_value());
    EXPECT_TRUE(d.flash.empty());
    EXPECT_FALSE(d.faults.stall_after_commands.has_value());
    EXPECT_FALSE(d.faults.vanish_after_commands.has_value());
    EXPECT_FALSE(d.faults.write_protected);
    EXPECT_EQ(d.driver, "");
    EXPECT_FALSE(d.faults.driver_refuses_unbind);
    EXPECT_FALSE(d.faults.driver_refuses_bind);
}

TEST(MachineFile, TimeScaleTakesAnyNumberFromZeroAndDefaultsToZero) {
    // A missing key gives 0. Otherwise the value may be 0 or a JSON number from 0.001 to 1000, and
    // exponent forms such as 1e3 count.
    for (const auto& [text, scale] :
         std::vector<std::pair<std::string, double>>{{"", 0},
                                                     {R"(, "time_scale": 0)", 0},
                                                     {R"(, "time_scale": 0.05)", 0.05},
                                                     {R"(, "time_scale": 1)", 1},
                                                     {R"(, "time_scale": 0.001)", 0.001},
                                                     {R"(, "time_scale": 1e3)", 1000}}) {
        MachineSetup setup;
        std::string error;
        // "." serves as the folder because no flash file is named.
        ASSERT_TRUE(parse_machine(R"({"controllers": [])" + text + "}", ".", setup, error))
            << error;
        // An exact double compare holds here because each table value and the parsed text denote
        // the same literal.
        EXPECT_EQ(setup.time_scale, scale) << text;
    }
}

// The bus is shared and each thread latches its own address unless the file
// says otherwise; one latch for all makes the tool lock each pair.
TEST(MachineFile, TheBusIsSharedAndTheLatchesOwnUnlessTheFileSaysOtherwise) {
    struct Case {
        std::string text;
        bool shared_bus;
        bool shared_latch;
    };
    // By default the bus is shared and the latch is not. Setting shared_bus to false leaves the
    // latch alone, and only shared_latch true changes the latch.
    for (const Case& c : std::vector<Case>{{"", true, false},
                                           {R"(, "shared_bus": true)", true, false},
                                           {R"(, "shared_bus": false)", false, false},
                                           {R"(, "shared_latch": true)", true, true},
                                           {R"(, "shared_latch": false)", true, false}}) {
        MachineSetup setup;
        std::string error;
        ASSERT_TRUE(parse_machine(R"({"controllers": [])" + c.text + "}", ".", setup, error))
            << error;
        Machine machine;
        // With no controllers, build_machine still copies the bus and latch choices from the setup
        // into the machine.
        build_machine(setup, machine);
        EXPECT_EQ(machine.shared_bus(), c.shared_bus) << c.text;
        EXPECT_EQ(machine.shared_latch(), c.shared_latch) << c.text;
        // In every case the machine locks pairs exactly when the latch is shared.
        EXPECT_EQ(machine.locks_pairs(), c.shared_latch) << c.text;
    }
}

TEST(MachineFile, FlashIdAloneTakesItsSizeAndAMissingFileIsAnErasedChip) {
    TempDir dir;
    MachineSetup setup;
    std::string error;
    // With flash_id and no flash_part, flash_size is required and gives the size. The flash_file
    // named here does not exist in the folder.
    ASSERT_TRUE(parse_machine(R"({"controllers": [{"bus": 1, "device": 0, "function": 0,
        "vendor_id": 1, "device_id": 2, "flash_id": "FFFFFF", "flash_size": 1000,
        "flash_file": "absent.bin"}]})",
                              dir.path(), setup, error))
        << error;
    const ControllerSetup& c = setup.controllers[0];
    // A missing file is not an error: the chip starts as 1000 bytes of 0xFF.
    EXPECT_EQ(c.flash, std::vector<std::uint8_t>(1000, 0xFF));
    // The path is recorded even though the file is absent, so later code that uses flash_file
    // still has it.
    EXPECT_EQ(c.flash_file, (dir / "absent.bin").string());
    // Giving only an ID selects no catalogue part.
    EXPECT_EQ(c.flash_part, nullptr);
}

TEST(MachineFile, EveryErrorNamesTheKeyAndTheController) {
    TempDir dir;
    // 0x10001 is 65537 bytes, one more than the 65536 bytes of MX25X512X, which the error message
    // quotes.
    write_file(dir / "big.bin", std::string(0x10001, '\0'));
    // A directory under a flash-file name triggers the "not a regular file" error.
    std::filesystem::create_directory(dir / "folder");
    const std::string ok =
        R"("bus": 3, "device": 0, "function": 0, "vendor_id": 1, "device_id": 2)";
    // Once a controller's location has been read, its errors are prefixed with its index and
    // location. Errors in the location keys themselves carry only "controllers[N]: ".
    const std::string at0 = "controllers[0] (bus 3, device 0, function 0): ";
    const std::string driver_error =
        "\"driver\" must be a driver name of letters, digits, '_' and '-', such as "
        "\"xhci_hcd\"";
    struct Case {
        std::string text;
        std::string error;
    };
    // The cases cover top-level shape and JSON errors first, then location errors, then per-key
    // errors. A string "0.5", values below 0.001 other than 0 and values above 1000 are all
    // refused for time_scale. Booleans must be real JSON true or false, not 0, 1 or "false".
    // Duplicates are blamed on the later controller, naming the earlier index. Any flash_file that
    // is not a bare name in the folder is refused.
    const Case cases[] = {
        {"[]", "the machine file must hold one JSON object"},
        // A number beyond a double once ended the program with an uncaught exception.
        {"1E400", "not valid JSON: number overflow parsing '1E400'"},
        {"{\"controllers\": [{\"bus\": -76e776}]}",
         "not valid JSON: number overflow parsing '-76e776'"},
        {"{}", "\"controllers\" is required"},
        {R"({"controllers": {}})", "\"controllers\" must be a list"},
        {R"({"controllers": [], "extra": 1})", "\"extra\" is not a known key"},
        {R"({"controllers": [], "time_scale": -0.5})",
         "\"time_scale\" must be 0, or a number from 0.001 to 1000, such as 0.1"},
        {R"({"controllers": [], "time_scale": "0.5"})",
         "\"time_scale\" must be 0, or a number from 0.001 to 1000, such as 0.1"},
        {R"({"controllers": [], "shared_bus": 0})", "\"shared_bus\" must be true or false"},
        {R"({"controllers": [], "shared_bus": "false"})", "\"shared_bus\" must be true or false"},
        {R"({"controllers": [], "shared_latch": 1})", "\"shared_latch\" must be true or false"},
        {R"({"controllers": [], "time_scale": 1001})",
         "\"time_scale\" must be 0, or a number from 0.001 to 1000, such as 0.1"},
        // Once accepted: the rehearsal's clock saturated and wrapped.
        {R"({"controllers": [], "time_scale": 1e-300})",
         "\"time_scale\" must be 0, or a number from 0.001 to 1000, such as 0.1"},
        {R"({"controllers": [], "time_scale": 0.0009})",
         "\"time_scale\" must be 0, or a number from 0.001 to 1000, such as 0.1"},
        {R"({"controllers": [3]})", "controllers[0] must be an object"},
        {R"({"controllers": [{"device": 0, "function": 0}]})",
         "controllers[0]: \"bus\" is required"},
        {R"({"controllers": [{"bus": 256, "device": 0, "function": 0}]})",
         "controllers[0]: \"bus\" must be 0-255"},
        {R"({"controllers": [{"bus": -1, "device": 0, "function": 0}]})",
         "controllers[0]: \"bus\" must be 0-255"},
        {R"({"controllers": [{"bus": 1, "device": 32, "function": 0}]})",
         "controllers[0]: \"device\" must be 0-31"},
        {R"({"controllers": [{"bus": 1, "device": 3, "function": 1.5}]})",
         "controllers[0]: \"function\" must be a number (0-7), or a string of digits such as "
         "\"0x1A\""},
        {"{\"controllers\": [{" + ok + ", \"colour\": 1}]}", at0 + "\"colour\" is not a known key"},
        {R"({"controllers": [{"bus": 3, "device": 0, "function": 0, "vendor_id": 1}]})",
         at0 + "\"device_id\" is required"},
        {R"({"controllers": [{"bus": 3, "device": 0, "function": 0, "vendor_id": "0x10000",
            "device_id": 2}]})",
         at0 + "\"vendor_id\" must be 0-0xFFFF"},
        {R"({"controllers": [{"bus": 3, "device": 0, "function": 0, "vendor_id": "5E2B",
            "device_id": 2}]})",
         at0 + "\"vendor_id\" must be a number (0-0xFFFF), or a string of digits such as \"0x1A\""},
        {"{\"controllers\": [{" + ok + ", \"probe_byte\": 256}]}",
         at0 + "\"probe_byte\" must be 0-255"},
        {"{\"controllers\": [{" + ok + ", \"running_version\": \"1205160001\"}]}",
         at0 + "\"running_version\" must be a string of 12 hexadecimal digits, such as "
               "\"120516_00_01_03\""},
        {"{\"controllers\": [{" + ok + ", \"flash_part\": \"XX25\"}]}",
         at0 + "\"flash_part\" must name a catalogue part, such as \"MX25L1021E\""},
        {"{\"controllers\": [{" + ok + ", \"flash_id\": \"C2 22\", \"flash_size\": 10}]}",
         at0 + "\"flash_id\" must be three hexadecimal bytes, such as \"C2 22 11\""},
        {"{\"controllers\": [{" + ok + ", \"flash_id\": \"C2 22 11\"}]}",
         at0 + "\"flash_size\" is required with \"flash_id\" alone"},
        {"{\"controllers\": [{" + ok + ", \"flash_size\": 10}]}",
         at0 + "\"flash_size\" needs \"flash_part\" or \"flash_id\""},
        {"{\"controllers\": [{" + ok + ", \"flash_id\": \"C22211\", \"flash_size\": 0}]}",
         at0 + "\"flash_size\" must be 1-16777216"},
        {"{\"controllers\": [{" + ok + ", \"flash_file\": \"a.bin\"}]}",
         at0 + "\"flash_file\" needs \"flash_part\" or \"flash_id\""},
        {"{\"controllers\": [{" + ok + ", \"flash_part\": \"MX25X512X\", \"flash_file\": 3}]}",
         at0 + "\"flash_file\" must be a file name"},
        {"{\"controllers\": [{" + ok +
             ", \"flash_part\": \"MX25X512X\", \"flash_file\": \"big.bin\"}]}",
         at0 + "\"flash_file\" \"big.bin\" holds 65537 bytes, more than the flash size 65536"},
        {"{\"controllers\": [{" + ok +
             ", \"flash_part\": \"MX25X512X\", \"flash_file\": \"folder\"}]}",
         at0 + "\"flash_file\" \"folder\" is not a regular file"},
        {"{\"controllers\": [{" + ok + ", \"faults\": []}]}", at0 + "\"faults\" must be an object"},
        {"{\"controllers\": [{" + ok + ", \"faults\": {\"stall\": 1}}]}",
         at0 + "\"faults.stall\" is not a known key"},
        {"{\"controllers\": [{" + ok + ", \"faults\": {\"write_protected\": 1}}]}",
         at0 + "\"faults.write_protected\" must be true or false"},
        {"{\"controllers\": [{" + ok + ", \"faults\": {\"driver_refuses_bind\": \"yes\"}}]}",
         at0 + "\"faults.driver_refuses_bind\" must be true or false"},
        {"{\"controllers\": [{" + ok + ", \"driver\": \"xhci hcd\"}]}", at0 + driver_error},
        {"{\"controllers\": [{" + ok + ", \"driver\": \"\"}]}", at0 + driver_error},
        {"{\"controllers\": [{" + ok + ", \"driver\": \"../x\"}]}", at0 + driver_error},
        {"{\"controllers\": [{" + ok + ", \"driver\": 1}]}", at0 + driver_error},
        {"{\"controllers\": [{" + ok + ", \"faults\": {\"vanish_after_commands\": -2}}]}",
         at0 + "\"faults.vanish_after_commands\" must be 0-4294967295"},
        {"{\"controllers\": [{" + ok +
             "}, {\"bus\": 1, \"device\": 0, \"function\": 0, "
             "\"vendor_id\": 1, \"device_id\": 2, \"probe_byte\": 300}]}",
         "controllers[1] (bus 1, device 0, function 0): \"probe_byte\" must be 0-255"},
        {"{\"controllers\": [{" + ok + "}, {" + ok + "}]}",
         "controllers[1] (bus 3, device 0, function 0): controllers[0] is already at this "
         "location"},
        {R"({"controllers": [{"bus": 1, "device": 0, "function": 0, "vendor_id": 1,
             "device_id": 2, "flash_part": "MX25X512X", "flash_file": "f.bin"},
            {"bus": 2, "device": 0, "function": 0, "vendor_id": 1, "device_id": 2,
             "flash_part": "MX25X512X", "flash_file": "f.bin"}]})",
         "controllers[1] (bus 2, device 0, function 0): \"flash_file\" is already the flash of "
         "controllers[0]"},
        {R"({"controllers": [{"bus": 1, "device": 0, "function": 0, "vendor_id": 1,
             "device_id": 2, "flash_part": "MX25X512X", "flash_file": "/etc/shadow"}]})",
         "controllers[0] (bus 1, device 0, function 0): \"flash_file\" must be a plain file "
         "name, in the machine file's folder (such as \"flash-3.bin\"), not \"/etc/shadow\""},
        {R"({"controllers": [{"bus": 1, "device": 0, "function": 0, "vendor_id": 1,
             "device_id": 2, "flash_part": "MX25X512X", "flash_file": "../x.bin"}]})",
         "controllers[0] (bus 1, device 0, function 0): \"flash_file\" must be a plain file "
         "name, in the machine file's folder (such as \"flash-3.bin\"), not \"../x.bin\""},
        {R"({"controllers": [{"bus": 1, "device": 0, "function": 0, "vendor_id": 1,
             "device_id": 2, "flash_part": "MX25X512X", "flash_file": "./f.bin"}]})",
         "controllers[0] (bus 1, device 0, function 0): \"flash_file\" must be a plain file "
         "name, in the machine file's folder (such as \"flash-3.bin\"), not \"./f.bin\""},
        {R"({"controllers": [{"bus": 1, "device": 0, "function": 0, "vendor_id": 1,
             "device_id": 2, "flash_part": "MX25X512X", "flash_file": "sub/f.bin"}]})",
         "controllers[0] (bus 1, device 0, function 0): \"flash_file\" must be a plain file "
         "name, in the machine file's folder (such as \"flash-3.bin\"), not \"sub/f.bin\""},
        {R"({"controllers": [{"bus": 1, "device": 0, "function": 0, "vendor_id": 1,
             "device_id": 2, "flash_part": "MX25X512X", "flash_file": ".."}]})",
         "controllers[0] (bus 1, device 0, function 0): \"flash_file\" must be a plain file "
         "name, in the machine file's folder (such as \"flash-3.bin\"), not \"..\""},
        // 11 KB of text once asked for 1 GB of memory.
        {many_big_chips(64),
         "controllers[4] (bus 4, device 0, function 0): the flash of the controllers so far "
         "comes to more than 64 MiB, the most a simulated machine holds"},
    };
    // Each case gets a fresh setup, and both the failure and the exact message must match.
    for (const Case& c : cases) {
        MachineSetup setup;
        std::string error;
        // dir.path() is the folder, so "big.bin" and "folder" resolve to the entries created
        // above.
        EXPECT_FALSE(parse_machine(c.text, dir.path(), setup, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(MachineFile, AFlashFileIsOpenedWithoutWaitingAndOnlyARegularFileIsRead) {
    TempDir dir;
    // A FIFO with no writer would block an ordinary read-only open(), so this case tests that the
    // parse opens without waiting. The mode 0600 gives owner read and write, and 0 means mkfifo
    // succeeded.
    ASSERT_EQ(mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.bin");
    // The pipe and the directory must both be refused with the same message, and the test returns
    // instead of hanging.
    for (const char* name : {"pipe.bin", "folder.bin"}) {
        MachineSetup setup;
        std::string error;
        const std::string text = std::string(R"({"controllers": [{"bus": 1, "device": 0,
            "function": 0, "vendor_id": 1, "device_id": 2, "flash_part": "MX25X512X",
            "flash_file": ")") + name +
                                 "\"}]}";
        EXPECT_FALSE(parse_machine(text, dir.path(), setup, error));
        EXPECT_EQ(error,
                  std::string("controllers[0] (bus 1, device 0, function 0): \"flash_file\" \"") +
                      name + "\" is not a regular file");
    }
}

TEST(MachineFile, LoadsFromAFileWithFlashFilesBesideIt) {
    TempDir dir;
    std::filesystem::create_directory(dir / "bench");
    write_file(dir / "bench" / "machine.json",
               R"({"controllers": [{"bus": 0, "device": 1, "function": 0, "vendor_id": 1,
                   "device_id": 2, "flash_part": "MX25X512X", "flash_file": "f.bin"}]})");
    write_file(dir / "bench" / "f.bin", std::string("\xAB", 1));
    MachineSetup setup;
    std::string error;
    // "f.bin" is found beside machine.json in bench, not in the current directory.
    ASSERT_TRUE(load_machine_file(dir / "bench" / "machine.json", setup, error)) << error;
    // The setup keeps the path it was loaded from.
    EXPECT_EQ(setup.path, dir / "bench" / "machine.json");
    EXPECT_EQ(setup.controllers[0].flash[0], 0xAB);
    // The one-byte file is padded up to the part's 0x10000 bytes.
    EXPECT_EQ(setup.controllers[0].flash.size(), 0x10000u);

    // Errors about the machine file itself carry no controller prefix.
    EXPECT_FALSE(load_machine_file(dir / "none.json", setup, error));
    EXPECT_EQ(error, "no such file");
    // A directory given as the machine file is refused.
    EXPECT_FALSE(load_machine_file(dir / "bench", setup, error));
    EXPECT_EQ(error, "not a regular file");
    write_file(dir / "broken.json", "{\"controllers\": [\n  {\"bus\": }\n]}");
    EXPECT_FALSE(load_machine_file(dir / "broken.json", setup, error));
    // rfind(..., 0) == 0 checks only the prefix, so the column number and the rest of the parser's
    // text are left open.
    EXPECT_EQ(error.rfind("not valid JSON: parse error at line 2, column ", 0), 0u) << error;
}

// A flash file is written back after the run, so it may not be any other
// file of the run, under any name that reaches it: the machine file, the
// tool's image file (a word of its command line), korvfw.cfg or korvfw.new,
// or another controller's flash file.
TEST(MachineFile, AFlashFileMayNotBeAnotherFileOfTheRun) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    write_file(dir / "fw.bin", "image");
    // korvfw.cfg exists here, but korvfw.new is never created and must still be refused by name.
    write_file(dir / "korvfw.cfg", "[Customer]\n");
    write_file(dir / "a.bin", "");
    // The symlink target is relative, so link.json reaches m.json in the same folder under a
    // second name.
    std::filesystem::create_symlink("m.json", dir / "link.json");
    // hard.bin is a second name for the same file as a.bin.
    std::filesystem::create_hard_link(dir / "a.bin", dir / "hard.bin");
    const std::string at0 = "controllers[0] (bus 1, device 0, function 0): ";
    const std::string at1 = "controllers[1] (bus 2, device 0, function 0): ";
    struct Case {
        std::string first, second;  // flash files of two controllers; empty: none
        std::string error;          // empty: accepted
    };
    // Names that differ in text but reach the same file (link.json, hard.bin) must be caught.
    // Whichever stage refuses a name, loading or check_flash_files, the message must be the one in
    // the table.
    const Case cases[] = {
        {"flash.bin", "", ""},
        {"a.bin", "b.bin", ""},
        {"m.json", "", at0 + "\"flash_file\" is the machine file"},
        {"link.json", "", at0 + "\"flash_file\" is the machine file"},
        {"fw.bin", "", at0 + "\"flash_file\" is the tool's file \"fw.bin\""},
        {"korvfw.cfg", "", at0 + "\"flash_file\" is the tool's korvfw.cfg"},
        {"korvfw.new", "", at0 + "\"flash_file\" is the tool's korvfw.new"},
        {"a.bin", "hard.bin", at1 + "\"flash_file\" is already the flash of controllers[0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " " + c.second);
        std::string text = R"({"controllers": [{"bus": 1, "device": 0, "function": 0,
            "vendor_id": 1, "device_id": 2, "flash_part": "MX25L1021E", "flash_file": ")" +
                           c.first + "\"}";
        // The second controller is added only when the case names a second file.
        if (!c.second.empty()) {
            text += R"(, {"bus": 2, "device": 0, "function": 0, "vendor_id": 1,
                "device_id": 2, "flash_part": "MX25L1021E", "flash_file": ")" +
                    c.second + "\"}";
        }
        // m.json is rewritten for every case. flash.bin and b.bin never exist, which is allowed
        // because they become erased chips.
        write_file(dir / "m.json", text + "]}");
        MachineSetup setup;
        std::string error;
        // A name that reaches the same file lexically is already refused by the parse.
        if (!load_machine_file(dir / "m.json", setup, error)) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        // The two words stand for the tool's command line, and fw.bin among them names the image
        // file. The check must return true exactly when the case expects acceptance.
        EXPECT_EQ(check_flash_files(setup, {"/U", "fw.bin"}, dir.path(), error), c.error.empty());
        // On acceptance the error string must stay empty.
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace korvfw::sim
