// SPDX-License-Identifier: Apache-2.0
#include "mailbox/mailbox.h"

#include <cerrno>
#include <functional>

#include "mailbox_fixture.h"

namespace korvfw {
namespace {

using Strings = std::vector<std::string>;
using testing::ConfigAccess;
using MailboxTest = testing::MailboxTest;

TEST_F(MailboxTest, SendPostsBothPhasesAfterWaitingForBusyToClear) {
    firmware.busy_polls = 1;
    ASSERT_EQ(mailbox_send({0x40, 0x08, 6, 0x80, 0x11223344, 0x55667788}), STATUS_OK);
    const Strings expected = {
        "r8 E0", "w32 F8=00060840", "w32 FC=00000080", "w8 E0=02", "r8 E0",
        "r8 E0", "w32 F8=11223344", "w32 FC=55667788", "w8 E0=02",
    };
    EXPECT_EQ(trace(), expected);
}

TEST_F(MailboxTest, ReadTakesTwoAnswersAndAcknowledgesEach) {
    firmware.respond = [](const MailboxCommand&, std::uint8_t out[8]) {
        for (int i = 0; i < 8; ++i)
            out[i] = static_cast<std::uint8_t>(0x10 + i);
    };
    std::uint8_t out[8] = {};
    ASSERT_EQ(mailbox_read(0x10, 8, 0x1234, 0, 0, out), STATUS_OK);
    const Strings expected = {
        "r8 E0",
        "w32 F8=00081040",
        "w32 FC=00001234",
        "w8 E0=02",
        "r8 E0",
        "w32 F8=00000000",
        "w32 FC=00000000",
        "w8 E0=02",
        "r8 E0",  // phase 2 taken, answer
                  // 1
        "r32 F0",
        "r32 F4",
        "w8 E0=01",
        "r8 E0",
        "r32 F0",
        "r32 F4",
        "w8 E0=01",
    };
    EXPECT_EQ(trace(), expected);
    const std::uint8_t want[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    EXPECT_EQ(0, std::memcmp(out, want, 8));
}

TEST_F(MailboxTest, ShortReadsUseByteAccessesAndZeroReadsNone) {
    firmware.respond = [](const MailboxCommand&, std::uint8_t out[8]) {
        for (int i = 0; i < 8; ++i)
            out[i] = static_cast<std::uint8_t>(0xA0 + i);
    };
    std::uint8_t out[8] = {};
    ASSERT_EQ(mailbox_read(0x08, 7, 0x80, 0, 0, out), STATUS_OK);
    Strings all = trace();
    Strings tail(all.end() - 8, all.end());
    const Strings seven = {"r8 F0", "r8 F1", "r8 F2", "r8 F3",
                           "r8 F4", "r8 F5", "r8 F6", "w8 E0=01"};
    EXPECT_EQ(tail, seven);
    EXPECT_EQ(out[6], 0xA6);
    EXPECT_EQ(out[7], 0x00);  // beyond the length: untouched

    bus.accesses.clear();
    ASSERT_EQ(mailbox_read(0x08, 0, 0x80, 0, 0, out), STATUS_OK);
    all = trace();
    Strings zero(all.end() - 2, all.end());
    EXPECT_EQ(zero, (Strings{"r8 E0", "w8 E0=01"}));
}

TEST_F(MailboxTest, RefusedWithoutAnyAccess) {
    std::uint8_t out[9];
    EXPECT_EQ(mailbox_read(0x08, 9, 0, 0, 0, out), ERR_INVALID_PARAMETER);
    controller_table_reset();
    EXPECT_EQ(mailbox_read(0x08, 1, 0, 0, 0, out), ERR_INVALID_PARAMETER);
    EXPECT_EQ(mailbox_send({0x23, 4, 1, 0, 0, 0}), ERR_INVALID_PARAMETER);
    EXPECT_EQ(wait_not_busy(), ERR_INVALID_PARAMETER);
    EXPECT_TRUE(bus.accesses.empty());
}

// A refused configuration access fails the command at once (no time-out,
// no stale answer taken as data), leaves out untouched, and stays recorded
// for the report until the next command begins.
TEST_F(MailboxTest, ARefusedAccessFailsTheCommandAtOnce) {
    firmware.respond = [](const MailboxCommand&, std::uint8_t out[8]) {
        for (int i = 0; i < 8; ++i)
            out[i] = static_cast<std::uint8_t>(0x10 + i);
    };
    struct Point {
        const char* name;
        std::function<bool(const ConfigAccess&)> refused;
        int accesses;  // made before the command gave up
    };
    const Point points[] = {
        {"phase 1 post", [](const ConfigAccess& a) { return a.write && a.reg == 0xF8; }, 4},
        {"phase 2 words", [](const ConfigAccess& a) { return a.write && a.value == 0x77; }, 8},
        {"first acknowledge",
         [](const ConfigAccess& a) { return a.write && a.reg == 0xE0 && a.value == 1; }, 16},
        {"data read", [](const ConfigAccess& a) { return !a.write && a.reg == 0xF4; }, 16},
    };
    for (const Point& point : points) {
        SCOPED_TRACE(point.name);
        bus.accesses.clear();
        bus.refuse = [&](const ConfigAccess& a) { return point.refused(a) ? EIO : 0; };
        std::uint8_t out[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(mailbox_read(0x10, 8, 0x1234, 0x77, 0, out), ERR_TRANSFER);
        EXPECT_EQ(static_cast<int>(bus.accesses.size()), point.accesses);
        EXPECT_EQ(out[0], 0xAA);
        ASSERT_TRUE(bus.refused());
        EXPECT_EQ(bus.refusal().error, EIO);
        EXPECT_EQ(bus.refusal().address & 0xFFFF00u, 0x010000u);  // bus 1, device 0, function 0

        // The next command starts clean, whatever it then meets.
        bus.refuse = nullptr;
        clock.step = 1;
        mailbox_send({0x23, 4, 1, 0, 0, 0});
        EXPECT_FALSE(bus.refused());
        clock.step = 0;
    }
}

TEST_F(MailboxTest, AllOnesIsATransferErrorAtTheFirstPoll) {
    bus.on_read = [](const ConfigAccess&, std::uint32_t* value) {
        *value = 0xFF;
        return true;
    };
    clock.step = 1;
    EXPECT_EQ(mailbox_send({0x23, 4, 1, 0, 0, 0}), ERR_TRANSFER);
    EXPECT_EQ(trace(), Strings{"r8 E0"});
}

TEST_F(MailboxTest, TimesOutOnlyOnceThreeSecondsHavePassedAndOneMorePollFailed) {
    // The clock advances 1 ms per reading: the start reading is 0 and the
    // time test after poll k reads k, so polls 1 to 2,999 go on, the time test
    // after poll 3,000 finds the deadline gone, and poll 3,001 is the last.
    std::uint8_t status = 0x02;
    bus.on_read = [&status](const ConfigAccess&, std::uint32_t* value) {
        *value = status;
        return true;
    };
    clock.step = 1;
    bus.record_ports = false;
    bus.config_reads = 0;
    EXPECT_EQ(wait_not_busy(), ERR_TIMEOUT);
    EXPECT_EQ(bus.config_reads, 3001);

    clock.now = 0xFFFFFF00u;  // the difference is taken modulo 2^32
    bus.config_reads = 0;
    status = 0x00;
    EXPECT_EQ(wait_data_ready(), ERR_TIMEOUT);
    EXPECT_EQ(bus.config_reads, 3001);
}

TEST_F(MailboxTest, AWaitThatOversleptItsDeadlineLooksOnceMoreBeforeGivingUp) {
    // The process was stopped (or not scheduled) for 4.5 s right after a
    // busy poll; meanwhile the firmware took the phase. Whichever wait it is,
    // the poll after the deadline sees it done.
    struct Case {
        std::uint8_t busy;
        std::uint8_t done;
        StatusCode (*wait)();
    };
    const Case cases[] = {{0x02, 0x00, wait_not_busy}, {0x00, 0x01, wait_data_ready}};
    for (const Case& c : cases) {
        int polls = 0;
        bus.on_read = [&](const ConfigAccess&, std::uint32_t* value) {
            *value = ++polls == 1 ? c.busy : c.done;
            return true;
        };
        clock.step = 4500;
        bus.record_ports = false;
        EXPECT_EQ(c.wait(), STATUS_OK);
        EXPECT_EQ(polls, 2);
    }
}

TEST_F(MailboxTest, EachWaitLooksAtItsOwnBit) {
    struct Case {
        std::uint8_t status;
        bool not_busy;
        bool data_ready;
    };
    const Case cases[] = {{0x00, true, false},
                          {0x01, true, true},
                          {0x02, false, false},
                          {0x03, false, true},
                          {0xFE, false, false}};
    clock.step = 1000;
    for (const Case& c : cases) {
        bus.on_read = [&c](const ConfigAccess&, std::uint32_t* value) {
            *value = c.status;
            return true;
        };
        EXPECT_EQ(wait_not_busy() == STATUS_OK, c.not_busy) << int(c.status);
        EXPECT_EQ(wait_data_ready() == STATUS_OK, c.data_ready) << int(c.status);
    }
}

TEST_F(MailboxTest, AStalledFirmwareLeavesThePostedPhase) {
    clock.step = 1;
    firmware.stalled = true;
    EXPECT_EQ(mailbox_send({0x23, 4, 1, 0xF340, 2, 0}), ERR_TIMEOUT);
    EXPECT_EQ(bus.space(AT)[0xF8], 0x23);  // phase 1 was posted
    EXPECT_TRUE(firmware.commands.empty());
}

}  // namespace
}  // namespace korvfw
