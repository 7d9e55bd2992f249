// SPDX-License-Identifier: Apache-2.0
#include "sim/model/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/pci_address.h"

namespace korvfw::sim {

namespace {

// The calling thread's own line, between block_entered and block_left.
constinit thread_local TimeLine* own_line = nullptr;
// A block line's scratch at a round start on the shared bus.
thread_local std::vector<bool> round_ahead;

constexpr std::uint32_t SLOT_COUNT = 1u << 16;
// A seat's state bits; the line's virtual time is above them.
constexpr std::uint64_t SEAT_ENTERED = 1;
constexpr std::uint64_t SEAT_LEFT = 2;
// Not entered yet, and to run on the thread that started the blocks, after
// the block in hand there: no line waits for it.
constexpr std::uint64_t SEAT_LATER = 4;
// To run after another block on that block's thread (the functions of one
// device): the line that runs first stands for it until it leaves.
constexpr std::uint64_t SEAT_FOLLOWS = 8;
constexpr int SEAT_TIME_SHIFT = 4;

bool on_the_bus(PciLocation at) {
    return at.bus >= 0 && at.bus <= 255 && at.device >= 0 && at.device <= 31 && at.function >= 0 &&
           at.function <= 7;
}

bool is_data_port(std::uint16_t port) {
    return port >= CONFIG_DATA && port < CONFIG_DATA + 4;
}

// The register that an access of data port `port` reaches.
std::uint8_t data_register(std::uint32_t address, std::uint16_t port) {
    return static_cast<std::uint8_t>(decode_config_address(address).reg | (port & 3));
}

}  // namespace

Machine::Machine() : slots_(new Controller*[SLOT_COUNT]()) {
    run_.latch = &run_.config_address;
}

Controller* Machine::add_controller(ControllerSetup setup) {
    PciLocation at = setup.location;
    if (!on_the_bus(at) || slots_[pci_slot(at)] != nullptr) {
        return nullptr;
    }
    controllers_.push_back(std::make_unique<Controller>(std::move(setup)));
    Controller* fitted = controllers_.back().get();
    slots_[pci_slot(at)] = fitted;
    // The functions of one device share its slot.
    for (std::int32_t function = 0; function < 8; ++function) {
        const Controller* sibling = controller_at({at.bus, at.device, function});
        if (sibling != nullptr && sibling != fitted) {
            fitted->share_slot_with(*sibling);
            break;
        }
    }
    return fitted;
}

Controller* Machine::controller_at(PciLocation location) {
    if (!on_the_bus(location)) {
        return nullptr;
    }
    return slots_[pci_slot(location)];
}

std::uint64_t Machine::mailbox_commands() const {
    std::uint64_t total = 0;
    for (const auto& controller : controllers_) {
        total += controller->commands_taken();
    }
    return total;
}

std::uint64_t Machine::activations_under_driver() const {
    std::uint64_t total = 0;
    for (const auto& controller : controllers_) {
        total += controller->flash_activity().activations_under_driver;
    }
    return total;
}

std::uint64_t Machine::flash_writes_while_running() const {
    std::uint64_t total = 0;
    for (const auto& controller : controllers_) {
        total += controller->flash_activity().writes_while_running;
    }
    return total;
}

void Machine::settle() {
    for (const auto& controller : controllers_) {
        controller->settle();
    }
}

// --- Time lines ---

// Outside the blocks every thread is on the run's line: one load from the
// machine, no thread-local look-up. During the blocks shared_ is null (set
// before the block threads start, reset after they are joined), and each
// block thread has its own.
inline TimeLine& Machine::line() {
    TimeLine* line = shared_;
    if (line == nullptr) {
        line = own_line;
        if (line == nullptr) [[unlikely]] {
            no_line();
        }
    }
    return *line;
}

VirtualClock& Machine::thread_clock() {
    return line().clock;
}

void Machine::no_line() {
    misuse("used, while controllers' blocks ran, by a thread that carries no block");
}

void Machine::misuse(const char* what) {
    std::fprintf(stderr, "korvfw-sim: the simulated machine was %s\n", what);
    std::abort();
}

std::uint32_t Machine::ToolClock::now_ms() {
    return machine_.line().clock.now_ms();
}

void Machine::ToolClock::sleep_ms(std::uint32_t ms) {
    machine_.line().clock.sleep_ms(ms);
}

// The fork: every block line starts where the run's line stands, with its
// latch and pacing, and counts from zero.
void Machine::blocks_starting(int count) {
    if (shared_ == nullptr || own_line != nullptr) {
        misuse("told of blocks starting while blocks ran");
    }
    TimeLine fork = run_;
    fork.port_operations = 0;
    fork.config_accesses = 0;
    const std::size_t lines = static_cast<std::size_t>(std::max(count, 0));
    // Every line is in its block at the fork: the first round has them all.
    if (shared_bus_ && lines > 1) {
        fork.operation_us = PORT_OPERATION_US * lines;
        fork.next_round_us = (fork.clock.now_us() / BUS_ROUND_US + 1) * BUS_ROUND_US;
    }
    block_lines_.assign(lines, fork);
    for (TimeLine& line : block_lines_) {
        line.latch = shared_latch_ ? &run_.config_address : &line.config_address;
    }
    seats_ = std::make_unique<std::atomic<std::uint64_t>[]>(lines);
    for (std::size_t i = 0; i < lines; ++i) {
        seats_[i].store(fork.clock.now_us() << SEAT_TIME_SHIFT, std::memory_order_relaxed);
    }
    follows_.assign(lines, -1);
    followed_by_.assign(lines, -1);
    starter_ = std::this_thread::get_id();
    latest_end_us_ = run_.clock.now_us();
    shared_ = nullptr;
}

void Machine::publish(std::size_t index, std::uint64_t value) {
    seats_[index].store(value, std::memory_order_release);
    seats_[index].notify_all();
}

void Machine::start_round(TimeLine& line) {
    // With the shared latch the tool holds pci_lock over this operation's
    // pair, and the lines waited for may need it to reach the start: the lock
    // goes for the wait, and comes back with this pair's latched address. The
    // wait is the model's, not the bus's: no access happens in it.
    if (shared_latch_) {
        const std::uint32_t latched = run_.config_address;
        pci_lock.unlock();
        wait_round(line);
        pci_lock.lock();
        run_.config_address = latched;
        return;
    }
    wait_round(line);
}

void Machine::wait_round(TimeLine& line) {
    const std::size_t self = static_cast<std::size_t>(&line - block_lines_.data());
    const std::uint64_t now = line.clock.now_us();
    const std::uint64_t start = now / BUS_ROUND_US * BUS_ROUND_US;
    publish(self, now << SEAT_TIME_SHIFT | SEAT_ENTERED);
    const std::uint64_t start_seat = start << SEAT_TIME_SHIFT;
    std::uint64_t in_blocks = 0;
    // Lines whose block, or whose block that runs first on their thread, is
    // in the blocks at the start: a line that follows one of them is not.
    std::vector<bool>& ahead = round_ahead;
    ahead.assign(block_lines_.size(), false);
    for (std::size_t i = 0; i < block_lines_.size(); ++i) {
        const int first = follows_[i];
        if (first >= 0 && ahead[static_cast<std::size_t>(first)]) {
            ahead[i] = true;
            continue;
        }
        for (;;) {
            const std::uint64_t seat = seats_[i].load(std::memory_order_acquire);
            if (seat >= start_seat) {
                ++in_blocks;  // at or past the start: in its block there
                ahead[i] = true;
                break;
            }
            if ((seat & (SEAT_LEFT | SEAT_LATER)) != 0) {
                break;  // left before the start, or not to run while others do
            }
            seats_[i].wait(seat, std::memory_order_acquire);  // behind: it will move
        }
    }
    line.operation_us = PORT_OPERATION_US * std::max<std::uint64_t>(in_blocks, 1);
    line.next_round_us = start + BUS_ROUND_US;
}

void Machine::block_entered(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= block_lines_.size() ||
        own_line != nullptr) {
        misuse("told of a block entered that it had no line for");
    }
    own_line = &block_lines_[static_cast<std::size_t>(index)];
    if (std::this_thread::get_id() == starter_) {
        for (std::size_t i = 0; i < block_lines_.size(); ++i) {
            std::uint64_t seat = seats_[i].load(std::memory_order_acquire);
            while ((seat & SEAT_ENTERED) == 0 &&
                   !seats_[i].compare_exchange_weak(seat, seat | SEAT_LATER,
                                                    std::memory_order_acq_rel)) {
            }
            seats_[i].notify_all();
        }
    }
    publish(static_cast<std::size_t>(index),
            own_line->clock.now_us() << SEAT_TIME_SHIFT | SEAT_ENTERED);
}

void Machine::block_left(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= block_lines_.size() ||
        own_line != &block_lines_[static_cast<std::size_t>(index)]) {
        misuse("told of a block left by a thread that had not entered it");
    }
    const TimeLine& line = *own_line;
    own_line = nullptr;
    // The block that follows on this thread starts where this one ends; its
    // seat is set before this one's says it left, so that a line that sees
    // this one gone sees that one in.
    if (const int next = followed_by_[static_cast<std::size_t>(index)]; next >= 0) {
        TimeLine& follower = block_lines_[static_cast<std::size_t>(next)];
        follower.clock = line.clock;
        follower.operation_us = line.operation_us;
        follower.next_round_us = line.next_round_us;
        publish(static_cast<std::size_t>(next),
                line.clock.now_us() << SEAT_TIME_SHIFT | SEAT_ENTERED);
    }
    publish(static_cast<std::size_t>(index),
            line.clock.now_us() << SEAT_TIME_SHIFT | SEAT_ENTERED | SEAT_LEFT);
    // Sums and a maximum: the order in which blocks leave changes nothing.
    std::lock_guard<std::mutex> lock(fold_mutex_);
    run_.port_operations += line.port_operations;
    run_.config_accesses += line.config_accesses;
    latest_end_us_ = std::max(latest_end_us_, line.clock.now_us());
}

void Machine::block_follows(int index, int previous) {
    const auto size = block_lines_.size();
    if (index < 0 || previous < 0 || static_cast<std::size_t>(index) >= size ||
        static_cast<std::size_t>(previous) >= size || previous >= index || own_line != nullptr ||
        std::this_thread::get_id() != starter_) {
        misuse("told of a block following another after the blocks started");
    }
    follows_[static_cast<std::size_t>(index)] = previous;
    followed_by_[static_cast<std::size_t>(previous)] = index;
    seats_[static_cast<std::size_t>(index)].store(SEAT_FOLLOWS, std::memory_order_relaxed);
    // Only the lines that run first on their threads are in the first round.
    if (shared_bus_) {
        std::uint64_t first_lines = 0;
        for (const int first : follows_) {
            first_lines += first < 0 ? 1 : 0;
        }
        for (TimeLine& line : block_lines_) {
            line.operation_us = PORT_OPERATION_US * std::max<std::uint64_t>(first_lines, 1);
        }
    }
}

// The run goes on from the end of the slowest block. Its clock's pacing looks
// at the wall clock at the next step, as after any advance.
void Machine::blocks_ended() {
    if (shared_ != nullptr || own_line != nullptr) {
        misuse("told of blocks ended where none had started");
    }
    {
        std::lock_guard<std::mutex> lock(fold_mutex_);
        run_.clock.advance_us(latest_end_us_ - run_.clock.now_us());
    }
    block_lines_.clear();
    seats_.reset();
    shared_ = &run_;
}

// --- Port operations ---

// Out of line and cold: the port operations stay small enough for the
// decode to be inlined into each of them.
void Machine::write_refused(std::uint32_t address) {
    record_refusal({0, address, true});
}

// Mechanism #1: bits 23-8 of the latched address select the function, one
// table look-up. Dword data accesses are decoded at 0xCFC only.
inline Controller* Machine::decode(TimeLine& line, std::uint32_t address, std::uint16_t port,
                                   bool dword) {
    const ConfigAddressFields fields = decode_config_address(address);
    if (!is_data_port(port) || (dword && port != CONFIG_DATA) || !fields.enabled) {
        return nullptr;
    }
    ++line.config_accesses;
    return slots_[fields.slot];
}

inline void Machine::tick(TimeLine& line) {
    ++line.port_operations;
    line.clock.advance_us(line.operation_us);
    if (line.clock.now_us() >= line.next_round_us) [[unlikely]] {
        start_round(line);
    }
}

void Machine::port_out32(std::uint16_t port, std::uint32_t value) {
    TimeLine& line = this->line();
    tick(line);
    std::uint32_t& address = *line.latch;
    if (port == CONFIG_ADDRESS) {
        address = value;
        return;
    }
    if (Controller* controller = decode(line, address, port, true)) {
        if (!controller->config_write32(data_register(address, port), value, line.clock.now_us())) {
            write_refused(address);
        }
    }
}

std::uint32_t Machine::port_in32(std::uint16_t port) {
    TimeLine& line = this->line();
    tick(line);
    const std::uint32_t address = *line.latch;
    if (port == CONFIG_ADDRESS) {
        return address;
    }
    Controller* controller = decode(line, address, port, true);
    return controller != nullptr
               ? controller->config_read32(data_register(address, port), line.clock.now_us())
               : 0xFFFFFFFFu;
}

void Machine::port_out8(std::uint16_t port, std::uint8_t value) {
    TimeLine& line = this->line();
    tick(line);
    const std::uint32_t address = *line.latch;
    if (Controller* controller = decode(line, address, port, false)) {
        if (!controller->config_write8(data_register(address, port), value, line.clock.now_us())) {
            write_refused(address);
        }
    }
}

std::uint8_t Machine::port_in8(std::uint16_t port) {
    TimeLine& line = this->line();
    tick(line);
    const std::uint32_t address = *line.latch;
    Controller* controller = decode(line, address, port, false);
    return controller != nullptr
               ? controller->config_read8(data_register(address, port), line.clock.now_us())
               : 0xFF;
}

// --- Installing ---

MachineInstall::MachineInstall(Machine& machine, PortIo* ports) {
    port_io_install(ports != nullptr ? ports : &machine);
    clock_install(&machine.tool_clock());
    block_thread_hooks_install(&machine);
}

MachineInstall::~MachineInstall() {
    block_thread_hooks_install(nullptr);
    clock_install(nullptr);
    port_io_install(nullptr);
}

}  // namespace korvfw::sim
