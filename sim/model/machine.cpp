// SPDX-License-Identifier: Apache-2.0
#include "sim/model/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "pci/config_access.h"

namespace korvfw::sim {

namespace {

// The calling thread's own line, between block_entered and block_left.
constinit thread_local TimeLine* own_line = nullptr;

constexpr std::uint32_t SLOT_COUNT = 1u << 16;
constexpr std::uint32_t ENABLE_BIT = 0x80000000u;

std::uint32_t slot_of(PciLocation location) {
    return static_cast<std::uint32_t>(location.bus) << 8 |
           static_cast<std::uint32_t>(location.device) << 3 |
           static_cast<std::uint32_t>(location.function);
}

bool on_the_bus(PciLocation at) {
    return at.bus >= 0 && at.bus <= 255 && at.device >= 0 && at.device <= 31 && at.function >= 0 &&
           at.function <= 7;
}

bool is_data_port(std::uint16_t port) {
    return port >= CONFIG_DATA && port < CONFIG_DATA + 4;
}

}  // namespace

Machine::Machine() : slots_(new Controller*[SLOT_COUNT]()) {}

Controller* Machine::add_controller(ControllerSetup setup) {
    PciLocation at = setup.location;
    if (!on_the_bus(at) || slots_[slot_of(at)] != nullptr) {
        return nullptr;
    }
    controllers_.push_back(std::make_unique<Controller>(std::move(setup)));
    Controller* fitted = controllers_.back().get();
    slots_[slot_of(at)] = fitted;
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
    return slots_[slot_of(location)];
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
    block_lines_.assign(static_cast<std::size_t>(std::max(count, 0)), fork);
    latest_end_us_ = run_.clock.now_us();
    shared_ = nullptr;
}

void Machine::block_entered(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= block_lines_.size() ||
        own_line != nullptr) {
        misuse("told of a block entered that it had no line for");
    }
    own_line = &block_lines_[static_cast<std::size_t>(index)];
}

void Machine::block_left(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= block_lines_.size() ||
        own_line != &block_lines_[static_cast<std::size_t>(index)]) {
        misuse("told of a block left by a thread that had not entered it");
    }
    const TimeLine& line = *own_line;
    own_line = nullptr;
    // Sums and a maximum: the order in which blocks leave changes nothing.
    std::lock_guard<std::mutex> lock(fold_mutex_);
    run_.port_operations += line.port_operations;
    run_.config_accesses += line.config_accesses;
    latest_end_us_ = std::max(latest_end_us_, line.clock.now_us());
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
inline Controller* Machine::decode(TimeLine& line, std::uint16_t port, bool dword) {
    if (!is_data_port(port) || (dword && port != CONFIG_DATA) ||
        (line.config_address & ENABLE_BIT) == 0) {
        return nullptr;
    }
    ++line.config_accesses;
    return slots_[(line.config_address >> 8) & 0xFFFF];
}

namespace {
// Every port operation advances the line's time and counts on it.
inline void tick(TimeLine& line) {
    ++line.port_operations;
    line.clock.advance_us(PORT_OPERATION_US);
}
}  // namespace

void Machine::port_out32(std::uint16_t port, std::uint32_t value) {
    TimeLine& line = this->line();
    tick(line);
    if (port == CONFIG_ADDRESS) {
        line.config_address = value;
        return;
    }
    if (Controller* controller = decode(line, port, true)) {
        if (!controller->config_write32(static_cast<std::uint8_t>(line.config_address & 0xFC),
                                        value, line.clock.now_us())) {
            write_refused(line.config_address);
        }
    }
}

std::uint32_t Machine::port_in32(std::uint16_t port) {
    TimeLine& line = this->line();
    tick(line);
    if (port == CONFIG_ADDRESS) {
        return line.config_address;
    }
    Controller* controller = decode(line, port, true);
    return controller != nullptr
               ? controller->config_read32(static_cast<std::uint8_t>(line.config_address & 0xFC),
                                           line.clock.now_us())
               : 0xFFFFFFFFu;
}

void Machine::port_out8(std::uint16_t port, std::uint8_t value) {
    TimeLine& line = this->line();
    tick(line);
    if (Controller* controller = decode(line, port, false)) {
        if (!controller->config_write8(
                static_cast<std::uint8_t>((line.config_address & 0xFC) | (port & 3)), value,
                line.clock.now_us())) {
            write_refused(line.config_address);
        }
    }
}

std::uint8_t Machine::port_in8(std::uint16_t port) {
    TimeLine& line = this->line();
    tick(line);
    Controller* controller = decode(line, port, false);
    return controller != nullptr
               ? controller->config_read8(
                     static_cast<std::uint8_t>((line.config_address & 0xFC) | (port & 3)),
                     line.clock.now_us())
               : 0xFF;
}

// --- Installing ---

MachineInstall::MachineInstall(Machine& machine, PortIo* ports) {
    port_io_install(ports != nullptr ? ports : &machine);
    clock_install(&machine.tool_clock());
    block_threads_install(&machine);
}

MachineInstall::~MachineInstall() {
    block_threads_install(nullptr);
    clock_install(nullptr);
    port_io_install(nullptr);
}

}  // namespace korvfw::sim
