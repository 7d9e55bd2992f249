// SPDX-License-Identifier: Apache-2.0
// The machine file: a JSON description of the simulated PCI functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/model/controller.h"
#include "sim/model/machine.h"

namespace korvfw::sim {

struct MachineSetup {
    std::filesystem::path path;  // the machine file as named; empty when parsed from text
    std::string text;            // the text it was parsed from, kept for the write-back
    std::vector<ControllerSetup> controllers;  // in file order
    // Wall time per unit of simulated time; 0: as fast as the host allows.
    double time_scale = 0;
    // One access at a time on the bus (Machine::set_shared_bus); korvfw-sim alone uses it.
    bool shared_bus = true;
    // One CONFIG_ADDRESS for all threads (Machine::set_shared_latch); korvfw-sim alone uses it.
    bool shared_latch = false;
};

// A machine file larger than this cannot describe a real bus (256 buses of
// 32 devices of 8 functions need far less); it is refused unread.
inline constexpr std::uint64_t MAX_MACHINE_FILE_BYTES = 1u << 20;

// The flash of all controllers together, held in memory for the run: ten
// controllers (the most the tool handles) with 4 MiB chips fit, and a small
// machine file cannot make a run take gigabytes.
inline constexpr std::uint64_t MAX_TOTAL_FLASH_BYTES = 64u << 20;

// An exclusive lock (flock) on a machine file, held until destroyed or
// released. Two runs on one machine file take turns: the second waits until
// the first has written back and exited.
class MachineFileLock {
  public:
    MachineFileLock() = default;
    MachineFileLock(const MachineFileLock&) = delete;
    MachineFileLock& operator=(const MachineFileLock&) = delete;
    ~MachineFileLock() { release(); }
    void release();

    // When not empty, written once to standard error when another run holds
    // the lock, before waiting for it.
    std::string waiting_note;

  private:
    friend bool load_machine_file(const std::filesystem::path&, MachineSetup&, std::string&,
                                  MachineFileLock*);
    int fd_ = -1;
};

// Reads and checks a machine file and loads each flash_file. On failure returns
// false with `error` saying what is wrong, naming the key and the controller
// (the caller adds the file name). With `lock`, first waits for the machine
// file's lock and keeps it there; the text read is then that of the file as
// it stands under the lock (a file replaced while waiting is opened again).
bool load_machine_file(const std::filesystem::path& path, MachineSetup& out, std::string& error,
                       MachineFileLock* lock = nullptr);

// Refuses a setup whose flash files would overwrite another file of the run:
// the machine file itself, one of the tool's words naming a file (the image
// file of /U), or korvfw.cfg or korvfw.new in the tool's folder. Names are
// compared as the files they reach (links and "..", and the same file under
// two names). `tool_folder` is where the tool runs.
bool check_flash_files(const MachineSetup& setup, const std::vector<std::string>& tool_words,
                       const std::filesystem::path& tool_folder, std::string& error);

// The same from text; flash_file names are taken relative to `folder`.
bool parse_machine(const std::string& text, const std::filesystem::path& folder, MachineSetup& out,
                   std::string& error);

// Reads a flash file into `flash`, sized to the chip, padding with 0xFF past
// the file's end; a missing file leaves the chip erased. The file is opened
// without waiting and its type checked on what was opened, as for korvfw.cfg:
// a pipe swapped in would otherwise hang the run for ever while it holds the
// machine file's lock. On failure returns false and `error` ends the message
// "\"flash_file\" \"NAME\" ...": "cannot be read: REASON", "is not a regular
// file", or "holds N bytes, more than the flash size M".
bool read_flash_file(const std::filesystem::path& path, std::vector<std::uint8_t>& flash,
                     std::string& error);

// How messages name a controller: "controllers[INDEX] (bus B, device D,
// function F)".
std::string controller_name(std::size_t index, const PciLocation& at);

// Fits every controller of a checked setup into the machine, in file order.
void build_machine(MachineSetup setup, Machine& machine);

}  // namespace korvfw::sim
