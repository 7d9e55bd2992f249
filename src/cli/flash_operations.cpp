// SPDX-License-Identifier: Apache-2.0
// /U and /C: the two operations that touch the flash.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "base/console.h"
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
#include "platform/open_file.h"
#include "platform/controller_claim.h"
#include "platform/port_io.h"
#include "platform/stop_signals.h"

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
StatusCode read_image_file(const char* file_name, ImageFile& file) {
    std::uint64_t measured = 0;
    std::string error;
    const int fd = open_regular_file(file_name, measured, error);
    if (fd < 0) {
        return ERR_FILE_NOT_FOUND;
    }
    if (measured > LARGEST_FLASH_PART_BYTES) {
        ::close(fd);
        return ERR_INVALID_PARAMETER;
    }
    const std::size_t size = static_cast<std::size_t>(measured);
    file.bytes.reset(new (std::nothrow) std::uint8_t[size + FILE_BUFFER_SLACK]);
    if (!file.bytes) {
        ::close(fd);
        return ERR_NO_MEMORY;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, file.bytes.get() + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (done != size) {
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
    if (claim.holds() && update_status >= 0) {
        wait_not_busy();
        port_io().clear_refusal();
    }
    claim.release(location);
}

}  // namespace

StatusCode run_update(const char* file_name) {
    ImageFile file;
    StatusCode status = read_image_file(file_name, file);
    if (status < 0) {
        return cannot_start(status);
    }
    FirmwareVersion new_version{};
    status = image_version(file.bytes.get(), file.size, new_version);
    if (status < 0) {
        return cannot_start(status);
    }
    load_config();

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
    if (std::unique_ptr<std::uint8_t[]> rebuilt =
            rebuild_image(image.get(), file.size, &rebuild_status)) {
        image = std::move(rebuilt);
        const std::size_t whole = std::max<std::size_t>(file.size, image_size(image.get()));
        length = static_cast<std::uint32_t>(std::min<std::size_t>(whole, IMAGE_BUFFER_SIZE));
    } else if (rebuild_status == ERR_INVALID_PARAMETER) {
        return cannot_start(ERR_INVALID_PARAMETER);
    }

    discover_controllers();
    const int count = controller_count();
    if (count == 0) {
        return cannot_start(ERR_ENTITY_NOT_FOUND);
    }
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        if (stop_before(i, count, "updated")) {
            return ERR_INTERRUPTED;
        }
        open_controller_block(i);
        const FlashPart* part = identify_or_report();
        if (part == nullptr) {
            ++failures;
            continue;
        }
        console_print("%-9s :", "Current");
        FirmwareVersion running{};
        if (read_running_version(running) == STATUS_OK) {
            print_version(running, true);
        } else {
            console_print(" unknown\n");
        }
        console_print("%-9s :", "Update to");
        print_version(new_version, false);
        console_print(" (SVID:SSID = 0x%04x:0x%04x)\n", config_svid(), config_ssid());
        console_print("Start to update firmware...\n");
        if (stop_before(i, count, "updated", true)) {
            return ERR_INTERRUPTED;
        }
        // From here to the end of the block a signal waits.
        HeldStopSignals held;
        // Nothing else may use the controller while its flash is rewritten and
        // it restarts: a controller that cannot be taken is not touched.
        PciLocation location = NO_LOCATION;
        current_location(&location.bus, &location.device, &location.function);
        status = controller_claim().claim(location);
        if (status >= 0) {
            status = update_flash(*part, image.get(), length);
            give_back(location, status);
        }
        if (status < 0) {
            ++failures;
            report_abort(status, false);
        }
        console_print("\n");
    }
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
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[IMAGE_BUFFER_SIZE]);
    if (!buffer) {
        if (verbose()) {
            console_print("Fail to alloc memory\n");
        }
        return cannot_start(ERR_NO_MEMORY);
    }
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        if (stop_before(i, count, "verified")) {
            return ERR_INTERRUPTED;
        }
        open_controller_block(i);
        const FlashPart* part = identify_or_report();
        if (part == nullptr) {
            ++failures;
            continue;
        }
        console_print("Start to verify firmware...\n");
        const StatusCode status = verify_flash(*part, buffer.get());
        if (status < 0) {
            ++failures;
            report_abort(status, false);
        }
        console_print("\n");
    }
    buffer.reset();
    console_print("Verify Finished!!!\n");
    return failures > 0 ? ERR_TRANSFER : STATUS_OK;
}

}  // namespace korvfw
