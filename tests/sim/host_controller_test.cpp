// SPDX-License-Identifier: Apache-2.0
// The USB host controller registers of BAR 0: the values the kernel's driver
// reads when it takes a controller, the masks of what its writes change, the
// run, halt and reset handshakes in virtual time, and the not-ready window
// after a firmware restart.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/model/host_controller.h"

namespace korvfw::sim {
namespace {

std::uint32_t read32(HostController& hc, std::uint32_t offset, std::uint64_t now) {
    return static_cast<std::uint32_t>(hc.read(offset, 4, now));
}

struct Expected {
    std::uint32_t offset;
    std::uint32_t value;
    const char* what;
};

// What a controller reads after a reset, and again after a restart.
const std::vector<Expected> RESET_VALUES = {
    {HC_CAPLENGTH, 0x01100020, "length 0x20, version 1.1"},
    {HC_HCSPARAMS1, 0x02000120, "2 ports, 1 interrupter, 32 slots"},
    {HC_HCSPARAMS2, 0, "no scratchpad, one event ring segment"},
    {HC_HCCPARAMS1, 0x01400001, "extended capabilities at 0x500, 64-bit"},
    {HC_DBOFF, 0x800, "doorbells"},
    {HC_RTSOFF, 0x600, "runtime"},
    {HC_USBCMD, 0, "stopped"},
    {HC_USBSTS, HC_STS_HALTED, "halted, ready"},
    {HC_PAGESIZE, 1, "4 KiB pages"},
    {HC_CRCR, 0, "command ring"},
    {HC_DCBAAP, 0, "device contexts"},
    {HC_CONFIG, 0, "no slots enabled"},
    {HC_PORTS, 0x2A0, "USB 2 port: powered, nothing connected"},
    {HC_PORTS + 0x10, 0x2A0, "USB 3 port: powered, nothing connected"},
    {HC_EXTENDED, 0x02000402, "Supported Protocol USB 2.0, next 4 dwords on"},
    {HC_EXTENDED + 4, 0x20425355, "\"USB \""},
    {HC_EXTENDED + 8, 0x00000101, "port 1, one port"},
    {HC_EXTENDED + 0x10, 0x03000002, "Supported Protocol USB 3.0, last"},
    {HC_EXTENDED + 0x18, 0x00000102, "port 2, one port"},
    {HC_MFINDEX, 0, "no microframes while halted"},
    {HC_INTERRUPTER0, 0, "interrupter 0 disabled"},
    {HC_INTERRUPTER0 + 4, 0xFA0, "moderation 1 ms"},
    {HC_DOORBELLS, 0, "doorbell 0"},
    {0x4000, 0, "reserved space"},
};

void expect_reset_values(HostController& hc, std::uint64_t now) {
    for (const Expected& e : RESET_VALUES) {
        EXPECT_EQ(read32(hc, e.offset, now), e.value) << std::hex << e.offset << ": " << e.what;
    }
}

// Writes the driver makes while it sets a controller up.
void set_up_like_a_driver(HostController& hc, std::uint64_t now) {
    hc.write(HC_CONFIG, 32, 4, now);
    hc.write(HC_DCBAAP, 0x12345000, 4, now);
    hc.write(HC_CRCR, 0x23456001, 4, now);
    hc.write(HC_INTERRUPTER0 + 0x08, 1, 4, now);
    hc.write(HC_INTERRUPTER0, 0x2, 4, now);
    hc.write(HC_USBCMD, HC_CMD_RUN | 0x4, 4, now);
}

TEST(HostController, ReadsItsResetValuesAndKeepsOnlyWritableBits) {
    HostController hc;
    expect_reset_values(hc, 0);

    struct Write {
        std::uint32_t offset;
        std::uint64_t value;
        unsigned size;
        std::uint32_t reads;
        const char* what;
    };
    const Write writes[] = {
        {HC_CAPLENGTH, 0, 4, 0x01100020, "capabilities are read-only"},
        {HC_DCBAAP, 0xFFFFFFFF, 4, 0xFFFFFFC0, "context array aligned to 64 bytes"},
        {HC_CRCR, 0x12345679, 4, 0, "command ring pointer reads 0"},
        {HC_CONFIG, 0xFFFF, 4, 0x3FF, "slots enabled and two flags"},
        {HC_PORTS, 0xFFFFFFFF, 4, 0x0E0002A0, "a port keeps its state, takes its wake enables"},
        {HC_INTERRUPTER0 + 0x10, 0x0123456789ABCDEFull, 8, 0x89ABCDC0, "64-bit segment table"},
        {HC_INTERRUPTER0 + 0x14, 0, 0, 0x01234567, "upper half of the segment table"},
        {HC_INTERRUPTER0 + 0x18, 0xFFFFFFFF, 4, 0xFFFFFFF7, "dequeue pointer: busy clears on 1"},
        {HC_INTERRUPTER0 + 4, 0x12, 1, 0xF12, "a byte write changes its own byte"},
        {HC_USBSTS, 0xFFFFFFFF, 4, HC_STS_HALTED, "status bits clear on 1"},
    };
    for (const Write& w : writes) {
        hc.write(w.offset, w.value, w.size, 10);
        EXPECT_EQ(read32(hc, w.offset, 10), w.reads) << w.what;
    }
    EXPECT_EQ(hc.read(HC_CAPLENGTH, 1, 10), 0x20u);
    EXPECT_EQ(hc.read(HC_CAPLENGTH + 2, 2, 10), 0x0110u);
    EXPECT_EQ(hc.read(HC_INTERRUPTER0 + 0x10, 8, 10), 0x0123456789ABCDC0ull);

    hc.write(HC_DOORBELLS, 0, 4, 10);
    hc.write(HC_DOORBELLS + 4 * HC_MAX_SLOTS, 1, 4, 10);
    hc.write(HC_DOORBELLS + 4 * (HC_MAX_SLOTS + 1), 1, 4, 10);
    EXPECT_EQ(hc.doorbells_rung(), 2u);
}

// Halted follows run/stop after its time each way, also when run/stop
// changes again before it has; a reset reads set and keeps not-ready up for
// its time, and drops everything the driver wrote.
TEST(HostController, RunHaltAndResetHandshakesTakeTheirTimes) {
    HostController hc;
    const std::uint64_t t = 1000;
    set_up_like_a_driver(hc, t);
    EXPECT_TRUE(hc.running());
    struct Step {
        std::uint64_t at;
        std::uint32_t status;
    };
    for (const Step& s :
         {Step{t, HC_STS_HALTED}, Step{t + HC_RUN_US - 1, HC_STS_HALTED}, Step{t + HC_RUN_US, 0}}) {
        EXPECT_EQ(read32(hc, HC_USBSTS, s.at), s.status) << s.at;
    }
    EXPECT_NE(read32(hc, HC_MFINDEX, t + 1000), 0u);

    const std::uint64_t stop = t + 5000;
    hc.write(HC_USBCMD, 0x4, 4, stop);
    EXPECT_FALSE(hc.running());
    EXPECT_EQ(read32(hc, HC_USBSTS, stop + HC_HALT_US - 1), 0u);
    EXPECT_EQ(read32(hc, HC_USBSTS, stop + HC_HALT_US), HC_STS_HALTED);

    // Run then stop again before either has settled: still halted throughout.
    const std::uint64_t flip = stop + 2 * HC_HALT_US;
    hc.write(HC_USBCMD, HC_CMD_RUN, 4, flip);
    hc.write(HC_USBCMD, 0, 4, flip + HC_RUN_US / 2);
    for (std::uint64_t at : {flip, flip + HC_RUN_US, flip + HC_RUN_US / 2 + HC_HALT_US}) {
        EXPECT_EQ(read32(hc, HC_USBSTS, at), HC_STS_HALTED) << at;
    }

    const std::uint64_t reset = flip + 10'000;
    hc.write(HC_USBCMD, HC_CMD_RESET, 4, reset);
    EXPECT_EQ(read32(hc, HC_USBCMD, reset), HC_CMD_RESET);
    EXPECT_EQ(read32(hc, HC_USBSTS, reset + HC_RESET_US - 1), HC_STS_HALTED | HC_STS_NOT_READY);
    hc.write(HC_CONFIG, 8, 4, reset + 1);  // not ready: not taken
    EXPECT_EQ(read32(hc, HC_USBCMD, reset + HC_RESET_US), 0u);
    expect_reset_values(hc, reset + HC_RESET_US);
}

// After a firmware restart every register reads all ones while the
// controller is in reset, then the status shows not-ready (halted too) and
// nothing is taken, then it is ready with every register at its reset value.
TEST(HostController, RestartReadsInResetThenNotReadyThenResetValues) {
    for (const bool ready_never : {false, true}) {
        SCOPED_TRACE(ready_never ? "never ready" : "ready");
        HostController hc;
        set_up_like_a_driver(hc, 0);
        const std::uint64_t t = 100'000;
        hc.restart(t, ready_never);
        EXPECT_FALSE(hc.running());
        for (std::uint32_t offset : {HC_CAPLENGTH, HC_USBSTS, HC_PORTS, HC_DOORBELLS}) {
            EXPECT_EQ(read32(hc, offset, t + HC_RESTART_IN_RESET_US - 1), 0xFFFFFFFFu) << offset;
        }
        EXPECT_EQ(hc.read(HC_CAPLENGTH, 1, t), 0xFFu);
        EXPECT_FALSE(hc.answers(t + HC_RESTART_IN_RESET_US - 1));
        EXPECT_TRUE(hc.answers(t + HC_RESTART_IN_RESET_US));

        const std::uint64_t not_ready = t + HC_RESTART_IN_RESET_US;
        EXPECT_EQ(read32(hc, HC_CAPLENGTH, not_ready), 0x01100020u);
        EXPECT_EQ(read32(hc, HC_USBSTS, HC_RESTART_READY_US + t - 1),
                  HC_STS_HALTED | HC_STS_NOT_READY);
        hc.write(HC_USBCMD, HC_CMD_RUN, 4, not_ready);
        hc.write(HC_USBCMD, HC_CMD_RESET, 4, not_ready);
        EXPECT_FALSE(hc.running());
        EXPECT_EQ(read32(hc, HC_USBCMD, not_ready), 0u);

        const std::uint64_t ready = t + HC_RESTART_READY_US;
        EXPECT_EQ(hc.ready(ready), !ready_never);
        if (ready_never) {
            EXPECT_EQ(read32(hc, HC_USBSTS, ready + 60'000'000), HC_STS_HALTED | HC_STS_NOT_READY);
        } else {
            expect_reset_values(hc, ready);
        }
    }
}

// The whole window fits in the driver's wait for not-ready to clear, and
// every handshake in the waits it gives them.
TEST(HostController, HandshakesEndInsideTheDriversWaits) {
    EXPECT_LT(HC_RUN_US, 16'000u);
    EXPECT_LT(HC_HALT_US, 16'000u);
    EXPECT_LT(HC_RESET_US, 250'000u);
    EXPECT_LT(HC_RESTART_READY_US, 10'000'000u);
    EXPECT_LT(HC_RESTART_IN_RESET_US, HC_RESTART_READY_US);
}

}  // namespace
}  // namespace korvfw::sim
