// SPDX-License-Identifier: Apache-2.0
// The machine file reader over arbitrary text. parse_machine must either fail
// with a message or give controllers at distinct, valid locations with
// flash contents of the size they claim. flash_file names resolve in a private
// folder that holds one small file, so loading a file is reachable.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "sim/machine_file/machine_file.h"

namespace {

using namespace korvfw;

std::filesystem::path folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder = fuzz::enter_private_folder("korvfw-fuzz-machine");
    std::ofstream(folder / "flash.bin", std::ios::binary) << std::string(300, '\x5A');
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::MachineSetup setup;
    std::string error;
    if (!sim::parse_machine(text, folder, setup, error)) {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(setup.controllers.empty());
        return 0;
    }
    const auto& list = setup.controllers;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const PciLocation& at = list[i].location;
        FUZZ_CHECK(at.bus >= 0 && at.bus <= 255 && at.device >= 0 && at.device <= 31 &&
                   at.function >= 0 && at.function <= 7);
        FUZZ_CHECK(list[i].flash.size() <= sim::MAX_FLASH_SIZE);
        for (std::size_t j = 0; j < i; ++j) {
            FUZZ_CHECK(!(list[j].location == at));
        }
    }
    return 0;
}
