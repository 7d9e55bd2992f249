// SPDX-License-Identifier: Apache-2.0
#include "mailbox/mailbox.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/progress.h"
#include "pci/config_access.h"
#include "pci/controller_table.h"
#include "platform/clock.h"
#include "platform/port_io.h"

namespace korvfw {
namespace {

constexpr std::uint8_t STATUS_GONE = 0xFF;  // the function no longer answers

// Polls MBOX_STATUS with no pause until done(status) holds. The first poll
// always comes before any time test; 0xFF is tested before the bits. Once the
// time test finds the three seconds gone, the status is polled once more
// before the wait gives up: a process that was stopped, or not scheduled,
// between a poll and the time test must not take a controller that finished
// meanwhile for one that never answered.
template <typename Done>
StatusCode wait_for(Done done) {
    const PciLocation* current = current_controller();
    if (current == nullptr) {
        return ERR_INVALID_PARAMETER;
    }
    const PciLocation location = *current;
    const std::uint32_t start = clock_ms();
    bool past_deadline = false;
    for (;;) {
        const std::uint8_t status = cfg_read8(location, MBOX_STATUS);
        if (status == STATUS_GONE) {
            return ERR_TRANSFER;
        }
        if (done(status)) {
            return STATUS_OK;
        }
        if (past_deadline) {
            return ERR_TIMEOUT;
        }
        const std::uint32_t elapsed = clock_ms() - start;
        past_deadline = elapsed / 1000 >= static_cast<std::uint32_t>(MAILBOX_TIMEOUT_SECONDS);
        progress_wait(elapsed);
    }
}

// A phase whose writes the backend refused never reached the firmware: the
// command fails at once instead of waiting out a time-out or reading stale
// answers as data.
StatusCode post_phase(PciLocation location, std::uint32_t first, std::uint32_t second) {
    cfg_write32(location, MBOX_WRITE0, first);
    cfg_write32(location, MBOX_WRITE1, second);
    cfg_write8(location, MBOX_STATUS, MBOX_POST);
    return port_io().refused() ? ERR_TRANSFER : STATUS_OK;
}

}  // namespace

StatusCode wait_not_busy() {
    return wait_for([](std::uint8_t status) { return (status & MBOX_BUSY) == 0; });
}

StatusCode wait_data_ready() {
    return wait_for([](std::uint8_t status) { return (status & MBOX_DATA_READY) != 0; });
}

StatusCode mailbox_send(const MailboxCommand& command) {
    const PciLocation* current = current_controller();
    if (current == nullptr) {
        return ERR_INVALID_PARAMETER;
    }
    // A refusal belongs to the command it happened in.
    port_io().clear_refusal();
    StatusCode status = wait_not_busy();
    if (status < 0) {
        return status;
    }
    status = post_phase(*current, command_header(command), command.parameter);
    if (status < 0) {
        return status;
    }
    status = wait_not_busy();
    if (status < 0) {
        return status;
    }
    return post_phase(*current, command.data_low, command.data_high);
}

StatusCode mailbox_read(std::uint8_t space, std::uint16_t length, std::uint32_t parameter,
                        std::uint32_t data_low, std::uint32_t data_high, std::uint8_t* out) {
    const PciLocation* current = current_controller();
    if (current == nullptr || length > MAILBOX_MAX_DATA) {
        return ERR_INVALID_PARAMETER;
    }
    const PciLocation location = *current;
    StatusCode status = mailbox_send({OP_READ, space, length, parameter, data_low, data_high});
    if (status < 0) {
        return status;
    }
    // The first answer carries nothing the host uses; it is read and acknowledged.
    status = wait_data_ready();
    if (status < 0) {
        return status;
    }
    cfg_read32(location, MBOX_READ0);
    cfg_read32(location, MBOX_READ1);
    cfg_write8(location, MBOX_STATUS, MBOX_ACKNOWLEDGE);

    status = wait_data_ready();
    if (status < 0) {
        return status;
    }
    std::uint8_t data[MAILBOX_MAX_DATA];
    if (length == MAILBOX_MAX_DATA) {
        store_le32(data, cfg_read32(location, MBOX_READ0));
        store_le32(data + 4, cfg_read32(location, MBOX_READ1));
    } else {
        for (std::uint32_t i = 0; i < length; ++i) {
            data[i] = cfg_read8(location, MBOX_READ0 + i);
        }
    }
    cfg_write8(location, MBOX_STATUS, MBOX_ACKNOWLEDGE);
    // A refused read or acknowledge makes the data unreliable: out stays untouched.
    if (port_io().refused()) {
        return ERR_TRANSFER;
    }
    std::copy(data, data + length, out);
    return STATUS_OK;
}

}  // namespace korvfw
