// SPDX-License-Identifier: Apache-2.0
// The simulated machine: PCI configuration mechanism #1 over a bus of
// simulated controllers, with virtual time, on one time line per thread that
// carries a controller's block.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/types.h"
#include "platform/block_thread_hooks.h"
#include "platform/clock.h"
#include "platform/port_io.h"
#include "sim/model/controller.h"
#include "sim/model/virtual_clock.h"

namespace korvfw::sim {

// Every port operation advances virtual time by this much.
inline constexpr std::uint64_t PORT_OPERATION_US = 1;

// On the shared bus the block lines look at each other at the start of every
// round of this much virtual time (see Machine).
inline constexpr std::uint64_t BUS_ROUND_US = 10000;

// What one thread sees of the machine: its virtual time, its latched
// CONFIG_ADDRESS and the counts of what it did. Aligned to a cache line of its
// own: block threads count on their lines at every port operation.
struct alignas(64) TimeLine {
    VirtualClock clock;
    std::uint32_t config_address = 0;
    // The CONFIG_ADDRESS its accesses go through: its own config_address, or
    // with the shared latch the run's line's (set by the machine).
    std::uint32_t* latch = nullptr;
    std::uint64_t port_operations = 0;
    std::uint64_t config_accesses = 0;
    // What one port operation takes on this line: its own time, and on the
    // shared bus that of one operation of every other line in its block.
    std::uint64_t operation_us = PORT_OPERATION_US;
    // Where the line next looks at the others: the next round's start;
    // UINT64_MAX: never (one line alone, or independent lines).
    std::uint64_t next_round_us = UINT64_MAX;
};

// A write the function refuses is recorded as a refusal without an errno
// (PortIo::refusal): the simulated bus has no kernel to name a cause.
//
// Time lines. The machine has the run's line, on which everything happens
// outside the blocks. When the tool runs controllers' blocks at once
// (BlockThreadHooks), each block thread gets a line of its own, forked from the
// run's at blocks_starting: the controllers are independent devices, so each
// block's time runs on its own, whatever the host's scheduling. At
// blocks_ended the run's line takes the counts of every block line and the
// latest end of them (the slowest block). Meanwhile only block threads may
// touch the machine: a thread with no line of its own that makes a port
// operation or looks at the tool's clock ends the process with a message.
// Each controller is touched only by its own block's thread; what the
// controllers keep (faults counted in their own commands) is their own.
//
// The bus. A machine has one CONFIG_ADDRESS register and one bus: with the
// shared bus (the default) the block lines' port operations are served one at
// a time, in turn. The tool's waits poll without pause, so every line in its
// block always has an operation waiting: in turn means that each operation of
// a line takes its own PORT_OPERATION_US and one of every other line still in
// its block, and the line spends that time waiting. Who is still in its block
// is settled once per round (BUS_ROUND_US of virtual time, counted from 0):
// at a round's start a line waits, in host time, until every other line has
// reached that start or left its block, and takes for the round the lines
// that stood at or past the start. A line that left before the start no
// longer takes the bus. Each line's time thus depends only on the lines'
// virtual times, never on the host's scheduling. With set_shared_bus(false)
// the lines are independent, each operation costing PORT_OPERATION_US alone.
// Only block lines share: outside the blocks one line runs, on a bus of its
// own. Should a block run on the thread that started the blocks (no thread to
// be had), the lines no longer wait for blocks not yet entered, and the run
// may depend on the scheduling.
class Machine : public PortIo, public BlockThreadHooks {
  public:
    Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Fits a controller at setup.location; nullptr when the location is out of
    // range or already taken.
    Controller* add_controller(ControllerSetup setup);

    // nullptr where no controller is fitted; never searches.
    Controller* controller_at(PciLocation location);
    std::size_t controller_count() const { return controllers_.size(); }
    Controller& controller(std::size_t index) { return *controllers_[index]; }
    const Controller& controller(std::size_t index) const { return *controllers_[index]; }

    // Lets every controller finish a command the host posted last (see Controller::settle).
    void settle();

    // The shared bus (true, the default) or independent lines; set outside the blocks.
    void set_shared_bus(bool shared) { shared_bus_ = shared; }
    bool shared_bus() const { return shared_bus_; }

    // One CONFIG_ADDRESS for every thread (true), as raw x86 ports have: the
    // tool then makes each address-and-data pair under pci_lock
    // (locks_pairs), and a pair that another thread's broke into would reach
    // that thread's function. Every port operation of a block must then come
    // under pci_lock (start_round lets it go while it waits). False (the
    // default): each block thread latches its own, as through the kernel's
    // configuration files. Set outside the blocks.
    void set_shared_latch(bool shared) {
        shared_latch_ = shared;
        set_locks_pairs(shared);
    }
    bool shared_latch() const { return shared_latch_; }

    // The run's line's clock: what the fronts pace and --stats reads. During
    // the blocks it stands at the fork; it moves to the slowest block's end
    // at blocks_ended.
    VirtualClock& clock() { return run_.clock; }
    const VirtualClock& clock() const { return run_.clock; }
    // The calling thread's line's clock: its block's inside a block, the
    // run's otherwise.
    VirtualClock& thread_clock();
    // The clock to install for the tool (clock_install): each call goes to the
    // calling thread's line, pacing included. MachineInstall installs it.
    Clock& tool_clock() { return tool_clock_; }

    void port_out32(std::uint16_t port, std::uint32_t value) override;
    std::uint32_t port_in32(std::uint16_t port) override;
    void port_out8(std::uint16_t port, std::uint8_t value) override;
    std::uint8_t port_in8(std::uint16_t port) override;
    // Each block thread has a latch of its own, or the pairs are locked on
    // the shared one; each controller is touched by its own block's thread
    // alone.
    bool parallel_functions() const override { return true; }

    void blocks_starting(int count) override;
    void block_entered(int index) override;
    void block_left(int index) override;
    void block_follows(int index, int previous) override;
    void blocks_ended() override;

    // Every port operation, whatever the port; summed over all lines (a block
    // line's once its block has left).
    std::uint64_t port_operations() const { return run_.port_operations; }
    // Data-port accesses decoded while the latched address had its enable bit
    // set, whether or not a function answered; summed like port_operations.
    std::uint64_t config_accesses() const { return run_.config_accesses; }
    // Commands taken (both phases) by all controllers.
    std::uint64_t mailbox_commands() const;
    // Summed over all controllers (FlashActivity).
    std::uint64_t activations_under_driver() const;
    std::uint64_t flash_writes_while_running() const;

  private:
    // The tool's clock: the calling thread's line's.
    class ToolClock : public Clock {
      public:
        explicit ToolClock(Machine& machine) : machine_(machine) {}
        std::uint32_t now_ms() override;
        void sleep_ms(std::uint32_t ms) override;

      private:
        Machine& machine_;
    };

    // The calling thread's line: its block's, else the run's.
    [[gnu::always_inline]] inline TimeLine& line();
    [[noreturn, gnu::cold, gnu::noinline]] static void no_line();
    // The hooks called out of order: a fault of the caller, never of the run.
    [[noreturn, gnu::cold, gnu::noinline]] static void misuse(const char* what);
    // The controller addressed by `address`, the latched CONFIG_ADDRESS, for
    // an access at data port `port`, or nullptr (counted on the line as a
    // configuration access when enabled).
    [[gnu::always_inline]] inline Controller* decode(TimeLine& line, std::uint32_t address,
                                                     std::uint16_t port, bool dword);
    [[gnu::cold, gnu::noinline]] static void write_refused(std::uint32_t address);
    // Every port operation: counts it and advances the line by its cost.
    [[gnu::always_inline]] inline void tick(TimeLine& line);
    // A block line at or past its next round's start on the shared bus: waits
    // for the others to reach it and takes the round's operation cost.
    [[gnu::cold, gnu::noinline]] void start_round(TimeLine& line);
    void wait_round(TimeLine& line);
    // Publishes a block line's time and state to the lines that wait on it.
    void publish(std::size_t index, std::uint64_t value);

    std::vector<std::unique_ptr<Controller>> controllers_;
    // bus << 8 | device << 3 | function -> the controller there, or nullptr:
    // one look-up per data access.
    std::unique_ptr<Controller*[]> slots_;
    TimeLine run_;
    // The line of every thread outside the blocks: &run_; nullptr while
    // block threads run, each on its own line.
    TimeLine* shared_ = &run_;
    ToolClock tool_clock_{*this};
    // One per block, forked at blocks_starting; each used by its thread alone.
    std::vector<TimeLine> block_lines_;
    bool shared_bus_ = true;
    bool shared_latch_ = false;
    // Per block line on the shared bus: its virtual time at its last round
    // start (or where it left) above its state bits (machine.cpp).
    std::unique_ptr<std::atomic<std::uint64_t>[]> seats_;
    // Per block line: the block that runs just before it on its thread, and
    // the one just after, or -1 (block_follows).
    std::vector<int> follows_;
    std::vector<int> followed_by_;
    std::thread::id starter_;
    std::mutex fold_mutex_;
    std::uint64_t latest_end_us_ = 0;  // under fold_mutex_ while blocks run
};

// Installs a machine as the tool's backend for the life of the object: its
// port operations (or `ports`, a front that forwards to the machine), its
// tool_clock() and its block-thread hooks; puts the defaults back (the empty
// bus, the system clock, no hooks) when it goes. A `ports` that is not
// thread-safe must keep parallel_functions() false: then no block runs on a
// thread of its own and the hooks are never called.
class MachineInstall {
  public:
    explicit MachineInstall(Machine& machine, PortIo* ports = nullptr);
    ~MachineInstall();
    MachineInstall(const MachineInstall&) = delete;
    MachineInstall& operator=(const MachineInstall&) = delete;
};

}  // namespace korvfw::sim
