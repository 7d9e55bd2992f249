// SPDX-License-Identifier: Apache-2.0
// The simulated machine's time lines on real threads, driven as the tool's
// run_blocks drives the block-thread hooks: each block's thread keeps its own
// time, latch and counts, the run goes on from the slowest block, and nothing
// depends on how the host schedules the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "flash/catalogue.h"
#include "pci/config_access.h"
#include "platform/block_thread_hooks.h"
#include "platform/clock.h"
#include "platform/port_io.h"
#include "sim/model/machine.h"
#include "sim_host.h"

namespace korvfw::sim {
namespace {

constexpr int BLOCKS = 4;
constexpr std::uint8_t SCRATCH = 0x40;  // a plain configuration register

PciLocation block_at(int index) {
    return {3 + index, 0, 0};
}

// Controllers with chips, so that an erase keeps each busy for its chip's time.
void fit(Machine& machine) {
    for (int i = 0; i < BLOCKS; ++i) {
        ControllerSetup setup;
        setup.location = block_at(i);
        setup.vendor_id = 0x5E2B;
        setup.device_id = static_cast<std::uint16_t>(0x7C30 + i);
        setup.flash_part = find_flash_part_by_name("MX25L1021E");
        setup.flash.assign(0x20000, 0xFF);
        machine.add_controller(setup);
    }
}

// What a block saw on its own thread.
struct Seen {
    std::uint64_t start_us = 0;
    std::uint64_t end_us = 0;
    int wrong_reads = 0;  // values that were not this block's own
    bool erased = false;

    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* out) {
    *out << "{" << seen.start_us << " to " << seen.end_us << " us, " << seen.wrong_reads
         << " wrong reads, " << (seen.erased ? "erased" : "not erased") << "}";
}

// Block `index`'s work, through the tool's seams (port_io, clock_ms,
// delay_ms) and a mailbox erase through the machine: blocks of different
// lengths, each reading back only what it wrote to its own controller.
Seen work(Machine& machine, int index) {
    Seen seen;
    seen.start_us = machine.thread_clock().now_us();
    const PciLocation at = block_at(index);
    for (int i = 0; i < 200 * (index + 1); ++i) {
        const std::uint32_t value = static_cast<std::uint32_t>(index) << 24 | i;
        cfg_write32(at, SCRATCH, value);
        if (cfg_read32(at, SCRATCH) != value) {
            ++seen.wrong_reads;
        }
        if (i % 50 == 0) {
            clock_ms();
        }
    }
    delay_ms(static_cast<std::uint32_t>(7 * (BLOCKS - index)));
    // Sectors of 4 KiB, `index % 2 + 1` of them: the busy time is the chip's.
    test::Host host(machine, at);
    seen.erased = host.send(0x30, 0x10, static_cast<std::uint16_t>(index % 2 + 1), 0, 0x01000000) &&
                  host.wait_not_busy();
    seen.end_us = machine.thread_clock().now_us();
    return seen;
}

// Counts and times of a machine after a run.
struct Outcome {
    std::vector<Seen> blocks;
    std::uint64_t now_us = 0;
    std::uint64_t port_operations = 0;
    std::uint64_t config_accesses = 0;
    std::uint64_t mailbox_commands = 0;
    std::vector<std::vector<std::uint8_t>> flash;

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
    *out << "{at " << o.now_us << " us, " << o.port_operations << " port operations, "
         << o.config_accesses << " configuration accesses, " << o.mailbox_commands << " commands}";
}

Outcome outcome_of(const Machine& machine, std::vector<Seen> blocks) {
    Outcome o{std::move(blocks),         machine.clock().now_us(),   machine.port_operations(),
              machine.config_accesses(), machine.mailbox_commands(), {}};
    for (std::size_t i = 0; i < machine.controller_count(); ++i) {
        o.flash.push_back(machine.controller(i).flash());
    }
    return o;
}

// Some work on the run's line before the blocks, as discovery does, through
// the installed machine.
void discover() {
    for (int i = 0; i < BLOCKS; ++i) {
        cfg_read32(block_at(i), 0);
    }
    delay_ms(3);
}

// The blocks on threads of their own, started in reverse order.
Outcome run_at_once(Machine& machine, bool shared_bus) {
    machine.set_shared_bus(shared_bus);
    MachineInstall installed(machine);
    discover();
    std::vector<Seen> seen(BLOCKS);
    BlockThreadHooks* hooks = block_thread_hooks();
    hooks->blocks_starting(BLOCKS);
    std::vector<std::thread> threads;
    for (int i = BLOCKS - 1; i >= 0; --i) {
        threads.emplace_back([&, i] {
            hooks->block_entered(i);
            seen[static_cast<std::size_t>(i)] = work(machine, i);
            hooks->block_left(i);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    hooks->blocks_ended();
    return outcome_of(machine, std::move(seen));
}

// Each block alone on one thread, one after the other, from the same start.
struct Alone {
    std::vector<Seen> blocks;
    std::uint64_t start_us = 0;
    std::uint64_t port_operations = 0, config_accesses = 0, mailbox_commands = 0;
};

Alone run_alone() {
    Alone alone;
    for (int i = 0; i < BLOCKS; ++i) {
        Machine machine;
        fit(machine);
        MachineInstall installed(machine);
        discover();
        alone.start_us = machine.clock().now_us();
        const std::uint64_t before = machine.port_operations();
        const std::uint64_t accesses_before = machine.config_accesses();
        alone.blocks.push_back(work(machine, i));
        alone.port_operations += machine.port_operations() - before;
        alone.config_accesses += machine.config_accesses() - accesses_before;
        alone.mailbox_commands += machine.mailbox_commands();
    }
    return alone;
}

// The port operations of discovery alone.
std::uint64_t discovery_operations() {
    Machine discovered;
    fit(discovered);
    MachineInstall installed(discovered);
    discover();
    return discovered.port_operations();
}

TEST(TimeLines, EachBlockRunsOnItsOwnTimeAndTheRunGoesOnFromTheSlowest) {
    const Alone alone = run_alone();
    Machine machine;
    fit(machine);
    const Outcome first = run_at_once(machine, false);
    // Every block saw exactly what it sees alone: its own latch, its own
    // controller's answers and busy time, its own time from the fork.
    EXPECT_EQ(first.blocks, alone.blocks);
    std::uint64_t slowest = 0;
    for (const Seen& seen : first.blocks) {
        EXPECT_EQ(seen.start_us, alone.start_us);
        EXPECT_EQ(seen.wrong_reads, 0);
        EXPECT_TRUE(seen.erased);
        slowest = std::max(slowest, seen.end_us);
    }
    // The blocks differ in length: the join is the slowest, not the sum.
    EXPECT_LT(first.blocks[0].end_us, slowest);
    EXPECT_EQ(first.now_us, slowest);
    // Counts are summed over the lines, discovery's included.
    EXPECT_EQ(first.port_operations, discovery_operations() + alone.port_operations);
    EXPECT_EQ(first.config_accesses, BLOCKS + alone.config_accesses);  // discovery: one read each
    EXPECT_EQ(first.mailbox_commands, alone.mailbox_commands);
    // After the blocks the run's thread is back on the run's line, at the join.
    {
        MachineInstall installed(machine);
        EXPECT_EQ(clock_ms(), static_cast<std::uint32_t>(slowest / 1000));
        EXPECT_EQ(cfg_read32(block_at(0), SCRATCH), 0x00000000u | (200 - 1));
    }

    // Whatever the host's scheduling, the same machine gives the same run.
    for (int repeat = 0; repeat < 20; ++repeat) {
        Machine again;
        fit(again);
        const Outcome o = run_at_once(again, false);
        ASSERT_EQ(o.blocks, first.blocks) << "repeat " << repeat;
        ASSERT_EQ(o, first) << "repeat " << repeat;
    }
}

TEST(TimeLines, OnTheSharedBusTheBlocksTakeTurnsTheSameWayEveryTime) {
    const Alone alone = run_alone();
    Machine machine;
    fit(machine);
    const Outcome first = run_at_once(machine, true);
    std::uint64_t slowest = 0;
    for (std::size_t i = 0; i < BLOCKS; ++i) {
        const Seen& seen = first.blocks[i];
        EXPECT_EQ(seen.start_us, alone.start_us);
        EXPECT_EQ(seen.wrong_reads, 0);
        EXPECT_TRUE(seen.erased);
        // Each waited for the others' accesses, more than its own time alone.
        EXPECT_GT(seen.end_us, alone.blocks[i].end_us) << i;
        slowest = std::max(slowest, seen.end_us);
    }
    EXPECT_EQ(first.now_us, slowest);
    // The bus served the blocks one operation at a time: all their
    // operations fit one after another into the time the blocks took (the
    // waits poll less often, so there are fewer than alone).
    const std::uint64_t block_operations = first.port_operations - discovery_operations();
    EXPECT_LT(block_operations, alone.port_operations);
    EXPECT_LE(block_operations * PORT_OPERATION_US, slowest - alone.start_us);
    EXPECT_EQ(first.mailbox_commands, alone.mailbox_commands);
    // The last block runs alone once the others have left: it takes less
    // than it would with all of them on the bus to its end.
    const std::uint64_t last_alone = alone.blocks[BLOCKS - 1].end_us - alone.start_us;
    EXPECT_LT(slowest - alone.start_us, last_alone * BLOCKS);

    for (int repeat = 0; repeat < 20; ++repeat) {
        Machine again;
        fit(again);
        const Outcome o = run_at_once(again, true);
        ASSERT_EQ(o.blocks, first.blocks) << "repeat " << repeat;
        ASSERT_EQ(o, first) << "repeat " << repeat;
    }
}

// A wall clock on which each thread's time moves only by its own sleeps, from
// one origin: as the host's does for threads that sleep side by side.
class PerThreadWall : public WallClock {
  public:
    std::uint64_t now_us() override { return ORIGIN + slept; }
    void sleep_us(std::uint64_t us) override { slept += us; }
    static constexpr std::uint64_t ORIGIN = 1'000'000;
    static inline thread_local std::uint64_t slept = 0;
};

TEST(TimeLines, APacedBlockSleepsOffItsOwnLeadAlone) {
    Machine machine;
    fit(machine);
    PerThreadWall wall;
    MachineInstall installed(machine);
    machine.clock().pace_with(0.5, wall);
    std::array<std::uint64_t, BLOCKS> slept{};
    machine.blocks_starting(BLOCKS);
    std::vector<std::thread> threads;
    for (int i = 0; i < BLOCKS; ++i) {
        threads.emplace_back([&, i] {
            machine.block_entered(i);
            delay_ms(static_cast<std::uint32_t>(100 * (i + 1)));
            slept[static_cast<std::size_t>(i)] = PerThreadWall::slept;
            machine.block_left(i);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    machine.blocks_ended();
    // Half of each block's own time, not of the blocks before it.
    for (int i = 0; i < BLOCKS; ++i) {
        EXPECT_EQ(slept[static_cast<std::size_t>(i)], 50'000u * static_cast<std::uint64_t>(i + 1))
            << i;
    }
    // The run's line paces from the same origin: it has the slowest block's lead to sleep off.
    clock_ms();
    EXPECT_EQ(PerThreadWall::slept, 50'000u * BLOCKS);
}

TEST(TimeLinesDeathTest, AThreadWithoutALineCannotTouchTheMachineWhileBlocksRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Machine machine;
    fit(machine);
    machine.port_in32(0xCF8);  // before the blocks: the run's line
    EXPECT_DEATH(
        {
            machine.blocks_starting(2);
            machine.port_in32(0xCF8);
        },
        "by a thread that carries no block");
    EXPECT_DEATH(
        {
            machine.blocks_starting(2);
            machine.tool_clock().now_ms();
        },
        "by a thread that carries no block");
}

}  // namespace
}  // namespace korvfw::sim
