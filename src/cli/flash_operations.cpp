// SPDX-License-Identifier: Apache-2.0
// /U and /C: the two operations that touch the flash.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/bytes.h"
#include "base/console.h"
#include "base/descriptor_io.h"
#include "base/note.h"
#include "base/run_record.h"
#include "base/sha256.h"
#include "base/verbose.h"
#include "cli/blocks.h"
#include "cli/operations.h"
#include "cli/report.h"
#include "config/config.h"
#include "flash/catalogue.h"
#include "flash/sections.h"
#include "image/image.h"
#include "image/rebuild.h"
#include "mailbox/mailbox.h"
#include "mailbox/transfer.h"
#include "pci/controller_table.h"
#include "pci/probe.h"
#include "platform/controller_claim.h"
#include "platform/open_file.h"
#include "platform/port_io.h"
#include "platform/stop_signals.h"
#include "platform/system_log.h"

namespace korvfw {
namespace {

// Bytes that follow the file's contents in its buffer; never examined.
constexpr std::size_t FILE_BUFFER_SLACK = 8;

struct ImageFile {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

// Reads the whole image file. Only a regular file can be measured: a folder,
// a pipe or a device is refused, as is a file that reads shorter than its
// measured size, so that only bytes actually read are ever validated. A pipe
// is opened without waiting for a writer. A file larger than the largest
// catalogued flash part cannot go into any controller: it is refused as an
// invalid image before it is read, so memory stays bounded by the flash.
// Each refusal is noted with the file's name and why, in korvimg info's words.
StatusCode read_image_file(const char* file_name, ImageFile& file) {
    std::uint64_t measured = 0;
    std::string error;
    const int fd = open_regular_file(file_name, measured, error);
    if (fd < 0) {
        console_note(NOTE_IMAGE_REFUSED, "%s: %s\n", file_name, error.c_str());
        return ERR_FILE_NOT_FOUND;
    }
    if (measured > LARGEST_FLASH_PART_BYTES) {
        ::close(fd);
        console_note(NOTE_IMAGE_REFUSED, "%s: invalid: %s\n", file_name,
                     image_check_words(ImageCheck::FILE_SIZE));
        return ERR_INVALID_PARAMETER;
    }
    const std::size_t size = static_cast<std::size_t>(measured);
    file.bytes.reset(new (std::nothrow) std::uint8_t[size + FILE_BUFFER_SLACK]);
    if (!file.bytes) {
        ::close(fd);
        return ERR_NO_MEMORY;
    }
    const ssize_t done = read_all(fd, file.bytes.get(), size);
    const char* why = done < 0 ? std::strerror(errno) : "the file became shorter while it was read";
    ::close(fd);
    if (done != static_cast<ssize_t>(size)) {
        console_note(NOTE_IMAGE_REFUSED, "%s: cannot read: %s\n", file_name, why);
        return ERR_FILE_NOT_FOUND;
    }
    file.size = size;
    return STATUS_OK;
}

// The flash part behind the current controller. When no catalogued part
// answers, the block ends here with the -8 abort line and its extra empty line.
const FlashPart* identify_or_report() {
    const FlashPart* part = identify_flash();
    if (part == nullptr) {
        report_abort(ERR_SPIROM_NOT_FOUND, true);
    }
    return part;
}

// Ends the claim on a controller. After an update that ended with the
// activation, the controller must take that last command, and restart, before
// its driver comes back; whether it answers (or the kernel refuses a read of
// a restarting function) is not this block's business.
void give_back(PciLocation location, StatusCode update_status) {
    ControllerClaim& claim = controller_claim();
    if (claim.holds(location) && update_status >= 0) {
        wait_not_busy();
        port_io().clear_refusal();
    }
    claim.release(location);
}

// One controller's entry in the run record: its flash part, the version
// before and, when the update succeeded, the image's as the version after.
void record_update(const FlashPart* part, const FirmwareVersion* running,
                   const FirmwareVersion& image_version, StatusCode status) {
    if (RecordController* entry = record_controller()) {
        entry->flash_part = part != nullptr ? part->part_name : "";
        entry->version_before = running != nullptr ? version_text(*running) : "";
        entry->version_after = status >= 0 ? version_text(image_version) : "";
    }
}

// The subsystem IDs that the image being programmed carries (the last record
// of each kind, as the firmware takes them), rebuilt or not. Set once per
// /U, before any block starts; the blocks only read it.
ImageIdRecords ids_written;

// One subsystem ID as the system log gives it: four hex digits, or "none"
// where the image carries no record of it.
std::string log_id(bool has, std::uint32_t id) {
    if (!has) {
        return "none";
    }
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id & 0xFFFF));
    return text;
}

// The facts of one controller that the update touched, into the run record
// and the system log alike: where it is, what it is, the flash part, the
// version before and the image's, the subsystem IDs written and the result.
void log_controller(const FlashPart* part, const FirmwareVersion* running,
                    const FirmwareVersion& image_version, StatusCode status) {
    record_update(part, running, image_version, status);
    if (!system_log_installed()) {
        return;
    }
    PciLocation location = NO_LOCATION;
    current_location(&location.bus, &location.device, &location.function);
    const ControllerIdPair ids = current_controller_ids();
    char result[64] = "OK";
    if (status < 0) {
        std::snprintf(result, sizeof result, "%s (%d)", status_name(status),
                      static_cast<int>(status));
    }
    system_log_record(
        status < 0, "update %s %04x:%04x flash %s from %s to %s subsystem %s:%s result %s",
        pci_function_name(location).c_str(), ids.vendor_id, ids.device_id,
        part != nullptr ? part->part_name : "none",
        running != nullptr ? version_text(*running).c_str() : "unknown",
        version_text(image_version).c_str(), log_id(ids_written.has_svid, ids_written.svid).c_str(),
        log_id(ids_written.has_ssid, ids_written.ssid).c_str(), result);
}

// interrupt_if_stop_requested, and the system-log line of an interrupted update.
bool interrupt_update_if_stop_requested(int index, int count, bool closes_block = false) {
    if (!interrupt_if_stop_requested(index, count, "updated", closes_block)) {
        return false;
    }
    if (system_log_installed()) {
        std::string left;
        for (int position = index + 1; position <= count; ++position) {
            left += ' ';
            left += std::to_string(position);
        }
        system_log_record(true, "update interrupted, controllers not updated:%s", left.c_str());
    }
    return true;
}

// The image file's facts into the run record: its name, size, fingerprint
// and, once it was accepted, its version.
void record_image(const char* file_name, const ImageFile& file, const FirmwareVersion* version) {
    RunRecord* const record = run_record();
    if (record == nullptr) {
        return;
    }
    record->image_read = true;
    record->image_name = file_name;
    record->image_size = file.size;
    record->image_sha256 = sha256_hex(file.bytes.get(), file.size);
    record->image_version = version != nullptr ? version_text(*version) : "";
}

void record_ids_written() {
    RunRecord* const record = run_record();
    if (record == nullptr) {
        return;
    }
    record->image_rebuilt = true;
    record->svid_written = ids_written.has_svid ? static_cast<int>(ids_written.svid & 0xFFFF) : -1;
    record->ssid_written = ids_written.has_ssid ? static_cast<int>(ids_written.ssid & 0xFFFF) : -1;
}

// The subsystem IDs an image's records set, as a note names them.
std::string ids_words(const ImageIdRecords& ids) {
    char text[64];
    if (ids.has_svid && ids.has_ssid) {
        std::snprintf(text, sizeof text, "SVID:SSID = 0x%04x:0x%04x", ids.svid & 0xFFFF,
                      ids.ssid & 0xFFFF);
    } else if (ids.has_svid) {
        std::snprintf(text, sizeof text, "SVID 0x%04x and no SSID record", ids.svid & 0xFFFF);
    } else if (ids.has_ssid) {
        std::snprintf(text, sizeof text, "SSID 0x%04x and no SVID record", ids.ssid & 0xFFFF);
    } else {
        std::snprintf(text, sizeof text, "no SVID or SSID record");
    }
    return text;
}

// The subsystem IDs that the image in hand carries, where the Update to line,
// which shows the defaults for what korvfw.cfg does not set, does not tell
// them: without korvfw.cfg, and wherever they differ from the line.
void note_ids_written(bool config_read) {
    const ImageIdRecords& ids = ids_written;
    if (!config_read) {
        console_note(NOTE_NO_CONFIG,
                     "no %s was read, so the image keeps its own subsystem IDs: %s\n",
                     CONFIG_FILE_NAME, ids_words(ids).c_str());
        return;
    }
    const bool svid_differs = !ids.has_svid || (ids.svid & 0xFFFF) != config_svid();
    const bool ssid_differs = !ids.has_ssid || (ids.ssid & 0xFFFF) != config_ssid();
    if (!svid_differs && !ssid_differs) {
        return;
    }
    // Only a key the file does not set can differ: its record comes last.
    const bool svid_set = register_overrides[0].flags & OVERRIDE_FLAG_SET;
    const bool ssid_set = register_overrides[1].flags & OVERRIDE_FLAG_SET;
    const char* unset = !svid_set && !ssid_set ? "SVID or SSID" : !svid_set ? "SVID" : "SSID";
    console_note(NOTE_IDS_WRITTEN,
                 "the subsystem IDs written differ from the Update to line: %s does not set %s, "
                 "so the image keeps its own: %s\n",
                 CONFIG_FILE_NAME, unset, ids_words(ids).c_str());
}

}  // namespace

StatusCode run_update(const char* file_name) {
    ImageFile file;
    StatusCode status = read_image_file(file_name, file);
    if (status < 0) {
        return cannot_start(status);
    }
    FirmwareVersion new_version{};
    const ImageCheck check = check_image_version(file.bytes.get(), file.size, new_version);
    record_image(file_name, file, check == ImageCheck::PASSED ? &new_version : nullptr);
    if (check != ImageCheck::PASSED) {
        console_note(NOTE_IMAGE_REFUSED, "%s: invalid: %s\n", file_name, image_check_words(check));
        return cannot_start(ERR_INVALID_PARAMETER);
    }
    const bool config_read = load_config() == 1;

    // The rebuilt image is 8 bytes longer per record than the file's, so the
    // file size alone could cut it off or run past the rebuilt buffer: program
    // at least the whole image and at most the buffer, keeping the file size
    // (and so its filler) wherever it fits.
    std::unique_ptr<std::uint8_t[]> image = std::move(file.bytes);
    std::uint32_t length = static_cast<std::uint32_t>(std::min<std::size_t>(file.size, UINT32_MAX));
    // The customer's IDs are written or nothing is: an image that cannot take
    // its records ends the run here. (Without records to add, every image that
    // image_version accepted fits.)
    StatusCode rebuild_status = STATUS_OK;
    bool image_rebuilt = false;
    if (std::unique_ptr<std::uint8_t[]> rebuilt =
            rebuild_image(image.get(), file.size, &rebuild_status)) {
        image = std::move(rebuilt);
        image_rebuilt = true;
        const std::size_t whole = std::max<std::size_t>(file.size, image_size(image.get()));
        length = static_cast<std::uint32_t>(std::min<std::size_t>(whole, IMAGE_BUFFER_SIZE));
    } else if (rebuild_status == ERR_INVALID_PARAMETER) {
        console_note(NOTE_IMAGE_REFUSED, "%s: invalid: %s\n", file_name,
                     image_check_words(ImageCheck::REBUILT_SIZE));
        return cannot_start(ERR_INVALID_PARAMETER);
    }
    ids_written = image_id_records(image.get(), load_le16(image.get() + 4));
    if (image_rebuilt) {
        record_ids_written();
    }

    discover_controllers();
    const int count = controller_count();
    if (count == 0) {
        return cannot_start(ERR_ENTITY_NOT_FOUND);
    }
    note_ids_written(config_read);
    // Each block reads the image; none changes it.
    const std::uint8_t* const image_bytes = image.get();
    auto update_block = [&](BlockContext& block) {
        open_controller_block(block);
        const FlashPart* part = identify_or_report();
        if (part == nullptr) {
            block.status = ERR_SPIROM_NOT_FOUND;
            log_controller(nullptr, nullptr, new_version, ERR_SPIROM_NOT_FOUND);
            return;
        }
        console_print("%-9s :", "Current");
        FirmwareVersion running{};
        const bool running_known = read_running_version(running) == STATUS_OK;
        if (running_known) {
            print_version(running, true);
        } else {
            console_print(" unknown\n");
        }
        console_print("%-9s :", "Update to");
        print_version(new_version, false);
        console_print(" (SVID:SSID = 0x%04x:0x%04x)\n", config_svid(), config_ssid());
        console_print("Start to update firmware...\n");
        if (block.may_stop && interrupt_update_if_stop_requested(block.index, block.count, true)) {
            block.interrupted = true;
            record_update(part, running_known ? &running : nullptr, new_version, ERR_INTERRUPTED);
            return;
        }
        // From here to the end of the block a signal waits; one after another,
        // the run then stops before the next controller.
        HeldStopSignals held(held_block_note(block));
        // Nothing else may use the controller while its flash is rewritten and
        // it restarts: a controller that cannot be taken is not touched.
        StatusCode result = controller_claim().claim(block.location);
        if (result >= 0) {
            result = update_flash(*part, image_bytes, length);
            give_back(block.location, result);
        }
        block.status = result;
        if (result < 0) {
            report_abort(result, false);
        }
        log_controller(part, running_known ? &running : nullptr, new_version, result);
        console_print("\n");
    };
    const BlocksResult blocks = run_blocks(
        count, [count](int index) { return interrupt_update_if_stop_requested(index, count); },
        update_block);
    if (blocks.interrupted) {
        return ERR_INTERRUPTED;
    }
    const int failures = blocks.failures;
    image.reset();
    console_print("Update Finished!!!\n");
    return failures > 0 ? ERR_TRANSFER : STATUS_OK;
}

StatusCode run_verify() {
    discover_controllers();
    const int count = controller_count();
    if (count == 0) {
        return cannot_start(ERR_ENTITY_NOT_FOUND);
    }
    load_config_quietly();  // for SEQUENTIAL only
    // A buffer for each controller's block, all taken before any block starts.
    std::unique_ptr<std::uint8_t[]> buffer(
        new (std::nothrow) std::uint8_t[IMAGE_BUFFER_SIZE * static_cast<std::size_t>(count)]);
    if (!buffer) {
        if (verbose()) {
            console_print("Fail to alloc memory\n");
        }
        return cannot_start(ERR_NO_MEMORY);
    }
    auto verify_block = [&](BlockContext& block) {
        // A signal waits for the block's end, as it would anyway, and is answered at once.
        HeldStopSignals held(held_block_note(block));
        open_controller_block(block);
        const FlashPart* part = identify_or_report();
        if (part == nullptr) {
            block.status = ERR_SPIROM_NOT_FOUND;
            return;
        }
        if (RecordController* entry = record_controller()) {
            entry->flash_part = part->part_name;
        }
        console_print("Start to verify firmware...\n");
        block.status = verify_flash(
            *part, buffer.get() + IMAGE_BUFFER_SIZE * static_cast<std::size_t>(block.index));
        if (block.status < 0) {
            report_abort(block.status, false);
        }
        console_print("\n");
    };
    const BlocksResult blocks = run_blocks(
        count, [count](int index) { return interrupt_if_stop_requested(index, count, "verified"); },
        verify_block);
    if (blocks.interrupted) {
        return ERR_INTERRUPTED;
    }
    const int failures = blocks.failures;
    buffer.reset();
    console_print("Verify Finished!!!\n");
    return failures > 0 ? ERR_TRANSFER : STATUS_OK;
}

}  // namespace korvfw
