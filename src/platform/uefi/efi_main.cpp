// SPDX-License-Identifier: Apache-2.0
// korvfw.efi: the tool as an application of the UEFI shell, reaching the
// controllers through the configuration ports themselves.
#include <string>
#include <vector>

#include "cli/entry.h"
#include "platform/controller_claim.h"
#include "platform/port_io.h"
#include "platform/uefi/driver_claim.h"
#include "platform/uefi/exit_status.h"
#include "platform/uefi/firmware_clock.h"
#include "platform/uefi/port_instructions.h"
#include "uefi_runtime/firmware.h"

namespace {

using namespace korvfw;

PortInstructions ports;
// Stops the firmware's drivers on each controller for its update.
FirmwareDriverClaim driver_claim;

// One program runs at a time: the ports are the run's once an operation is
// chosen.
bool hardware_gate() {
    port_io_install(&ports);
    controller_claim_install(&driver_claim);
    return true;
}

// The shell's words as the tool takes them: each character below 0x100 as
// one byte, any other as '?'.
std::string narrow(const CHAR16* word) {
    std::string text;
    for (; *word != 0; ++word) {
        text += *word < 0x100 ? static_cast<char>(*word) : '?';
    }
    return text;
}

// The static constructors, between the bounds the linker sets.
extern "C" void (*__init_array_start[])();
extern "C" void (*__init_array_end[])();

void run_static_constructors() {
    for (auto* constructor = __init_array_start; constructor != __init_array_end; ++constructor) {
        (*constructor)();
    }
}

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* table) {
    InitializeLib(image, table);
    run_static_constructors();
    efi::runtime_start(image);
    firmware_clock_calibrate();
    int count = 0;
    CHAR16** wide = nullptr;
    efi::command_line(count, wide);
    int status = 1;
    {
        std::vector<std::string> words;
        for (int i = 0; i < count; ++i) {
            words.push_back(narrow(wide[i]));
        }
        if (words.empty()) {
            words.emplace_back("korvfw.efi");
        }
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        status = tool_main(static_cast<int>(words.size()), argv.data(), hardware_gate);
    }
    efi::runtime_end();
    return efi_exit_status(status);
}
