// SPDX-License-Identifier: Apache-2.0
#include "sim/machine_file/write_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/descriptor_io.h"
#include "sim/model/controller.h"

namespace korvfw::sim {

namespace {

// Slice in which a flash file is compared with the chip.
constexpr std::size_t COMPARE_SLICE = 0x10000;

}  // namespace

bool flash_differs_from_file(const std::vector<std::uint8_t>& flash,
                             const std::filesystem::path& file) {
    // Opened without waiting, its type checked on what was opened: a pipe
    // put at the name during the run would otherwise hang the write-back for
    // ever, with the machine file's lock held. Anything but a regular file
    // differs, and the write-back replaces it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT) {
            return true;
        }
        // A missing file was an erased chip.
        return std::any_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b != 0xFF; });
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return true;
    }
    std::unique_ptr<std::uint8_t[]> slice(new std::uint8_t[COMPARE_SLICE]);
    std::size_t offset = 0;
    bool differs = false;
    while (offset < flash.size() && !differs) {
        const std::size_t want = std::min(COMPARE_SLICE, flash.size() - offset);
        const ssize_t taken = read_all(fd, slice.get(), want);
        if (taken < 0) {
            ::close(fd);
            return true;
        }
        const auto got = static_cast<std::size_t>(taken);
        differs = std::memcmp(slice.get(), flash.data() + offset, got) != 0;
        // Past the file's end the chip was loaded with 0xFF.
        if (got < want) {
            for (std::size_t i = offset + got; i < flash.size() && !differs; ++i) {
                differs = flash[i] != 0xFF;
            }
        }
        offset = got < want ? flash.size() : offset + want;
    }
    ::close(fd);
    return differs;
}

bool set_running_versions(const std::string& text,
                          const std::vector<std::pair<std::size_t, FirmwareVersion>>& versions,
                          std::string& out, std::string& error) {
    std::vector<ControllerKeyEdit> edits;
    for (const auto& [index, version] : versions) {
        edits.push_back({index, "running_version", version_text(version)});
    }
    return edit_controllers(text, edits, out, error);
}

bool edit_controllers(const std::string& text, const std::vector<ControllerKeyEdit>& edits,
                      std::string& out, std::string& error) {
    // ordered_json keeps the keys in the order the file gives them.
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("controllers") ||
        !document["controllers"].is_array()) {
        error = "the machine file is no longer a machine file";
        return false;
    }
    nlohmann::ordered_json& list = document["controllers"];
    for (const ControllerKeyEdit& edit : edits) {
        if (edit.index >= list.size() || !list[edit.index].is_object()) {
            error = "the machine file is no longer a machine file";
            return false;
        }
        if (edit.value) {
            list[edit.index][edit.key] = *edit.value;
        } else {
            list[edit.index].erase(edit.key);
        }
    }
    out = document.dump(2) + "\n";
    return true;
}

bool write_back(Machine& machine, const std::filesystem::path& machine_file,
                const std::string& machine_text, std::ostream& err, std::string_view program) {
    // Flash files first: the machine file must never name versions that its
    // flash files do not hold.
    bool ok = true;
    for (std::size_t i = 0; i < machine.controller_count(); ++i) {
        const Controller& controller = machine.controller(i);
        const ControllerSetup& setup = controller.setup();
        const std::vector<std::uint8_t>& flash = controller.flash();
        if (!setup.flash_file.empty() && controller.flash_touched() &&
            flash_differs_from_file(flash, setup.flash_file)) {
            std::string error;
            if (!replace_file(setup.flash_file, flash.data(), flash.size(), error)) {
                err << program << ": " << setup.flash_file << ": cannot write: " << error << '\n';
                ok = false;
            }
        }
    }
    if (!ok || machine_file.empty()) {
        return ok;
    }
    // The file must give the version that runs now on the next load: a
    // version that it names, or else the one of the image in section 1 of the
    // flash as the next load finds it. A chip without flash_file is loaded
    // erased, with no image and so no version.
    std::vector<ControllerKeyEdit> edits;
    for (std::size_t i = 0; i < machine.controller_count(); ++i) {
        const Controller& controller = machine.controller(i);
        const ControllerSetup& setup = controller.setup();
        FirmwareVersion next_load{};
        if (setup.running_version_given) {
            next_load = setup.running_version;
        } else if (!setup.flash_file.empty()) {
            next_load = section1_version(controller.flash());
        }
        const FirmwareVersion running = controller.running_version();
        if (running != next_load) {
            edits.push_back({i, "running_version", version_text(running)});
        }
        // The binding the next run starts from: the one this run ended with.
        // A driver that let go of the function stays loaded, matching it.
        auto name_or_none = [](const std::string& name) {
            return name.empty() ? std::nullopt : std::optional<std::string>(name);
        };
        if (controller.bound_driver() != setup.driver) {
            edits.push_back({i, "driver", name_or_none(controller.bound_driver())});
            if (controller.bound_driver().empty() && setup.matching_driver.empty()) {
                edits.push_back({i, "matching_driver", setup.driver});
            }
        }
        // A function taken out of the machine took its override with it.
        if (!controller.removed() && controller.driver_override() != setup.driver_override) {
            edits.push_back({i, "driver_override", name_or_none(controller.driver_override())});
        }
    }
    if (edits.empty()) {
        return true;
    }
    std::string text;
    std::string error;
    if (!edit_controllers(machine_text, edits, text, error) ||
        !replace_file(machine_file, text.data(), text.size(), error)) {
        err << program << ": " << machine_file.string() << ": cannot write: " << error << '\n';
        return false;
    }
    return true;
}

}  // namespace korvfw::sim
