// SPDX-License-Identifier: Apache-2.0
#include "sim/model/controller.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/block_scope.h"
#include "base/bytes.h"
#include "base/console.h"
#include "image/image.h"
#include "mailbox/transfer.h"

namespace korvfw::sim {

namespace {

// The data bytes of a command, in order: data_low then data_high.
std::array<std::uint8_t, 8> command_data(const MailboxCommand& command) {
    std::array<std::uint8_t, 8> data{};
    store_le32(data.data(), command.data_low);
    store_le32(data.data() + 4, command.data_high);
    return data;
}

constexpr std::uint8_t CLASS_SERIAL_BUS = 0x0C;
constexpr std::uint8_t SUBCLASS_USB = 0x03;
constexpr std::uint8_t PROG_IF_XHCI = 0x30;
constexpr std::uint8_t INTERRUPT_PIN_OFFSET = 0x3D;
constexpr std::uint8_t PIN_INTA = 1;
// BARs 1-5, then the CardBus CIS pointer (QEMU sizes it as a seventh region).
constexpr std::uint8_t BARS_END = 0x2C;

// Byte `i` of BAR 0's mask: the bits below its size stay 0 (32-bit memory,
// not prefetchable).
constexpr std::uint8_t bar0_mask(unsigned i) {
    return static_cast<std::uint8_t>(~(HC_BAR_SIZE - 1) >> (8 * i));
}

// What a configuration write may change in each byte, as ranges in offset
// order that cover the space; a 0 bit keeps its value from reset. Writes to
// MBOX_STATUS are the firmware's commands (Controller::control) and store nothing.
struct WritableRange {
    std::uint8_t first;
    std::uint8_t last;
    std::uint8_t mask;
};
constexpr WritableRange WRITABLE[] = {
    {0x00, 0x03, 0x00},  // vendor and device IDs
    {PCI_COMMAND_OFFSET, PCI_COMMAND_OFFSET, PCI_COMMAND_STORED & 0xFF},
    {PCI_COMMAND_OFFSET + 1, PCI_COMMAND_OFFSET + 1, PCI_COMMAND_STORED >> 8},
    {0x06, 0x0F, 0x00},  // status, revision, class code, ..., header type, BIST
    {PCI_BAR0_OFFSET, PCI_BAR0_OFFSET, bar0_mask(0)},
    {PCI_BAR0_OFFSET + 1, PCI_BAR0_OFFSET + 1, bar0_mask(1)},
    {PCI_BAR0_OFFSET + 2, PCI_BAR0_OFFSET + 2, bar0_mask(2)},
    {PCI_BAR0_OFFSET + 3, PCI_BAR0_OFFSET + 3, bar0_mask(3)},
    {PCI_BAR0_OFFSET + 4, BARS_END - 1, 0x00},  // no other region
    {BARS_END, 0x2F, 0xFF},                     // subsystem IDs
    {0x30, 0x33, 0x00},                         // no expansion ROM
    {0x34, INTERRUPT_PIN_OFFSET - 1, 0xFF},     // up to the interrupt line
    {INTERRUPT_PIN_OFFSET, INTERRUPT_PIN_OFFSET, 0x00},
    {INTERRUPT_PIN_OFFSET + 1, MBOX_STATUS - 1, 0xFF},
    {MBOX_STATUS, MBOX_STATUS + 3, 0x00},  // the status; 0xE1-0xE3 read 0
    {MBOX_STATUS + 4, MBOX_READ0 - 1, 0xFF},
    {MBOX_READ0, MBOX_WRITE0 - 1, 0x00},  // the answer shown
    {MBOX_WRITE0, 0xFF, 0xFF},            // the phase registers
};

constexpr bool ranges_cover_the_space() {
    unsigned next = 0;
    for (const WritableRange& range : WRITABLE) {
        if (range.first != next || range.last < range.first) {
            return false;
        }
        next = range.last + 1u;
    }
    return next == 256;
}
static_assert(ranges_cover_the_space(), "each range follows the one before, up to 0xFF");

constexpr std::array<std::uint8_t, 256> write_mask() {
    std::array<std::uint8_t, 256> mask{};
    for (const WritableRange& range : WRITABLE) {
        for (unsigned offset = range.first; offset <= range.last; ++offset) {
            mask[offset] = range.mask;
        }
    }
    return mask;
}
constexpr std::array<std::uint8_t, 256> WRITE_MASK = write_mask();

}  // namespace

// One row per opcode: how the firmware executes it and which flash work keeps
// busy set after it has been taken, for the chip's time (other commands take
// none). Unknown opcodes are taken and do nothing.
enum class FlashWork { NONE, ERASE, PROGRAM };

struct Controller::CommandRule {
    std::uint8_t opcode;
    void (Controller::*execute)(const MailboxCommand&);
    FlashWork work;
};

const Controller::CommandRule* Controller::find_rule(std::uint8_t opcode) {
    static const CommandRule rules[] = {
        {OP_READ, &Controller::op_read, FlashWork::NONE},
        {OP_WRITE, &Controller::op_write, FlashWork::NONE},
        {FW_OP_FLASH_SETUP, &Controller::op_flash_setup, FlashWork::NONE},
        {FW_OP_FLASH_PART_SETUP_1, &Controller::op_flash_setup, FlashWork::NONE},
        {FW_OP_FLASH_PART_SETUP_2, &Controller::op_flash_setup, FlashWork::NONE},
        {FW_OP_FLASH_ERASE, &Controller::op_flash_erase, FlashWork::ERASE},
        {FW_OP_FLASH_PROGRAM_START, &Controller::op_flash_program, FlashWork::NONE},
        {FW_OP_FLASH_PROGRAM_START_ALT, &Controller::op_flash_program, FlashWork::NONE},
        {FW_OP_FLASH_PROGRAM_DATA, &Controller::op_flash_program, FlashWork::PROGRAM},
        {FW_OP_FLASH_PROGRAM_LAST, &Controller::op_flash_program, FlashWork::PROGRAM},
    };
    static const CommandRule unknown = {0, &Controller::op_ignored, FlashWork::NONE};
    for (const CommandRule& rule : rules) {
        if (rule.opcode == opcode) {
            return &rule;
        }
    }
    return &unknown;
}

Controller::Controller(ControllerSetup setup)
    : setup_(std::move(setup)),
      chip_(setup_.flash_part, setup_.flash_id, std::move(setup_.flash),
            setup_.faults.write_protected),
      space1_(STORAGE_SPACE_SIZE, 0),
      space2_(STORAGE_SPACE_SIZE, 0),
      registers_(REGISTER_SPACE_SIZE, 0),
      code_(CODE_SPACE_SIZE, 0),
      bound_driver_(setup_.driver),
      driver_override_(setup_.driver_override) {
    // Vanishing and removal read alike on the bus: one limit for the reads.
    for (const auto& limit :
         {setup_.faults.vanish_after_commands, setup_.faults.removed_after_commands}) {
        if (limit && *limit < reads_all_ones_at_) {
            reads_all_ones_at_ = *limit;
        }
    }
    if (setup_.faults.removed_after_commands == 0u) {
        slot_removed_->store(true, std::memory_order_relaxed);  // gone from the start
    }
    // Reset values; every other byte is 0.
    store_le32(config_.data(),
               static_cast<std::uint32_t>(setup_.device_id) << 16 | setup_.vendor_id);
    config_[0x09] = PROG_IF_XHCI;
    config_[0x0A] = SUBCLASS_USB;
    config_[0x0B] = CLASS_SERIAL_BUS;
    config_[INTERRUPT_PIN_OFFSET] = PIN_INTA;
    registers_[REG_PROBE] = setup_.probe_byte;
    std::memcpy(&code_[RUNNING_VERSION_ADDRESS], setup_.running_version.bytes, 6);
}

namespace {
bool reached(const std::optional<std::uint64_t>& limit, std::uint64_t commands) {
    return limit && commands >= *limit;
}
}  // namespace

bool Controller::vanished() const {
    return commands_taken_ >= reads_all_ones_at_ || removed();
}

bool Controller::removed() const {
    return slot_removed_->load(std::memory_order_relaxed);
}

void Controller::reset_base_addresses() {
    std::fill(config_.begin() + PCI_BAR0_OFFSET, config_.begin() + BARS_END, 0);
}

bool Controller::refuses_writes() const {
    return reached(setup_.faults.refuse_config_writes_after_commands, commands_taken_);
}

namespace {

// The firmware's own look at the image in flash section 1: the tool's
// validation, with its verbose lines kept off the tool's output.
StatusCode section1_image_version(const std::vector<std::uint8_t>& flash,
                                  FirmwareVersion& version) {
    // The console of the thread's block scope comes before the installed
    // sink, also inside a controller's block, whose output it is.
    DiscardSink discard;
    BlockScope& scope = block_scope();
    ConsoleSink* const console = std::exchange(scope.console, &discard);
    const StatusCode status = image_version(
        flash.data(), std::min<std::size_t>(flash.size(), IMAGE_BUFFER_SIZE), version);
    scope.console = console;
    return status;
}

}  // namespace

FirmwareVersion section1_version(const std::vector<std::uint8_t>& flash) {
    FirmwareVersion version{};
    if (!flash.empty()) {
        section1_image_version(flash, version);
    }
    return version;
}

FirmwareVersion Controller::running_version() const {
    FirmwareVersion version{};
    std::memcpy(version.bytes, &code_[RUNNING_VERSION_ADDRESS], 6);
    return version;
}

// --- Configuration space and the mailbox registers ---

bool Controller::busy(std::uint64_t now_us) const {
    return phase_posted_ || now_us < busy_until_us_;
}

bool Controller::data_ready(std::uint64_t now_us) const {
    return answer_pending_ != 0 && now_us >= answer_at_us_;
}

// Brings the firmware up to now: takes a posted phase whose time has come.
void Controller::update(std::uint64_t now_us) {
    if (phase_posted_ && !stalled() && now_us >= take_at_us_) {
        take_phase();
    }
    if (data_ready(now_us)) {
        const auto& answer = answers_[answer_pending_ - 1];
        std::copy(answer.begin(), answer.end(), config_.begin() + MBOX_READ0);
    }
}

bool Controller::stalled() const {
    return setup_.faults.stall_after_commands &&
           commands_taken_ >= *setup_.faults.stall_after_commands;
}

void Controller::settle() {
    if (phase_posted_ && !stalled()) {
        take_phase();
    }
}

void Controller::take_phase() {
    phase_posted_ = false;
    std::uint32_t low = load_le32(&config_[MBOX_WRITE0]);
    std::uint32_t high = load_le32(&config_[MBOX_WRITE1]);
    if (!expecting_phase2_) {
        header_ = low;
        parameter_ = high;
        expecting_phase2_ = true;
        answer_pending_ = 0;  // a new command drops answers never acknowledged
        return;
    }
    expecting_phase2_ = false;
    MailboxCommand command{static_cast<std::uint8_t>(header_),
                           static_cast<std::uint8_t>(header_ >> 8),
                           static_cast<std::uint16_t>(header_ >> 16),
                           parameter_,
                           low,
                           high};
    ++commands_taken_;
    if (reached(setup_.faults.removed_after_commands, commands_taken_)) {
        slot_removed_->store(true, std::memory_order_relaxed);
    }
    if (log_enabled_) {
        command_log_.push_back(command);
    }
    exec_at_us_ = take_at_us_;
    execute(command);
}

std::uint8_t Controller::register_byte(std::uint8_t offset, std::uint64_t now_us) const {
    if (offset == MBOX_STATUS) {
        return static_cast<std::uint8_t>((data_ready(now_us) ? MBOX_DATA_READY : 0) |
                                         (busy(now_us) ? MBOX_BUSY : 0));
    }
    return config_[offset];
}

void Controller::store_byte(std::uint8_t offset, std::uint8_t value, std::uint64_t now_us) {
    if (offset == MBOX_STATUS) {
        control(value, now_us);
        return;
    }
    const std::uint8_t mask = WRITE_MASK[offset];
    config_[offset] = static_cast<std::uint8_t>((config_[offset] & ~mask) | (value & mask));
}

// A write to MBOX_STATUS: post a phase or acknowledge an answer. A post while a
// phase waits, an early acknowledge and any other value are ignored.
void Controller::control(std::uint8_t value, std::uint64_t now_us) {
    if (value == MBOX_POST) {
        if (!phase_posted_) {
            phase_posted_ = true;
            take_at_us_ = std::max(now_us, busy_until_us_) + PHASE_TAKE_US;
        }
    } else if (value == MBOX_ACKNOWLEDGE && data_ready(now_us)) {
        if (answer_pending_ == 1) {
            answer_pending_ = 2;
            answer_at_us_ = now_us + ANSWER_US;
        } else {
            answer_pending_ = 0;
        }
    }
}

std::uint8_t Controller::config_read8(std::uint8_t offset, std::uint64_t now_us) {
    update(now_us);
    return vanished() ? 0xFF : register_byte(offset, now_us);
}

std::uint32_t Controller::config_read32(std::uint8_t offset, std::uint64_t now_us) {
    update(now_us);
    if (vanished()) {
        return 0xFFFFFFFFu;
    }
    std::uint8_t base = offset & 0xFC;
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        bytes[i] = register_byte(static_cast<std::uint8_t>(base + i), now_us);
    }
    return load_le32(bytes);
}

// A vanished function takes writes silently, as the bus drops them; a refused
// write is one the host is told about.
bool Controller::config_write8(std::uint8_t offset, std::uint8_t value, std::uint64_t now_us) {
    update(now_us);
    if (vanished()) {
        return true;
    }
    if (refuses_writes()) {
        return false;
    }
    store_byte(offset, value, now_us);
    return true;
}

bool Controller::config_write32(std::uint8_t offset, std::uint32_t value, std::uint64_t now_us) {
    update(now_us);
    if (vanished()) {
        return true;
    }
    if (refuses_writes()) {
        return false;
    }
    std::uint8_t base = offset & 0xFC;
    for (int i = 0; i < 4; ++i) {
        store_byte(static_cast<std::uint8_t>(base + i), static_cast<std::uint8_t>(value >> (8 * i)),
                   now_us);
    }
    return true;
}

// --- The firmware's commands ---

void Controller::execute(const MailboxCommand& command) {
    const CommandRule* rule = find_rule(command.opcode);
    busy_until_us_ = exec_at_us_ + busy_for(*rule, command);
    (this->*rule->execute)(command);
}

// The time is the command's, whatever its effect: a write-protected chip or a
// chunk outside a program sequence keeps busy just as long.
std::uint64_t Controller::busy_for(const CommandRule& rule, const MailboxCommand& command) const {
    if (!chip_.fitted()) {
        return 0;
    }
    switch (rule.work) {
        case FlashWork::ERASE:
            return erase_busy_us(chip_.timing(), command_data(command)[3] * FLASH_UNIT_BYTES,
                                 command.length);
        case FlashWork::PROGRAM:
            return program_busy_us(chip_.timing(), command.parameter,
                                   std::min<std::uint32_t>(command.length, MAILBOX_MAX_DATA),
                                   command.opcode == FW_OP_FLASH_PROGRAM_LAST);
        case FlashWork::NONE:
            break;
    }
    return 0;
}

// The memory of spaces 0x01, 0x02, 0x04 and 0x08; each size is a power of two
// and addresses wrap at it. nullptr for any other space.
const std::vector<std::uint8_t>* Controller::memory_space(std::uint8_t space) const {
    switch (space) {
        case MEM_SPACE_1:
            return &space1_;
        case MEM_SPACE_2:
            return &space2_;
        case MEM_SPACE_REGISTERS:
            return &registers_;
        case MEM_SPACE_CODE:
            return &code_;
        default:
            return nullptr;
    }
}

std::vector<std::uint8_t>* Controller::memory_space(std::uint8_t space) {
    return const_cast<std::vector<std::uint8_t>*>(std::as_const(*this).memory_space(space));
}

std::uint8_t Controller::memory_byte(std::uint8_t space, std::uint32_t address) const {
    if (space == MEM_SPACE_FLASH) {
        return chip_.read(address);
    }
    const std::vector<std::uint8_t>* memory = memory_space(space);
    return memory != nullptr ? (*memory)[address & (memory->size() - 1)] : 0;
}

// Two answers: the first echoes the header and the parameter, the second
// carries up to 8 bytes from the space, the rest of the 8 zero.
void Controller::op_read(const MailboxCommand& command) {
    std::uint32_t count = std::min<std::uint32_t>(command.length, MAILBOX_MAX_DATA);
    std::array<std::uint8_t, 8>& first = answers_[0];
    std::array<std::uint8_t, 8>& second = answers_[1];
    store_le32(first.data(), command_header(command));
    store_le32(first.data() + 4, command.parameter);
    second.fill(0);
    if (command.space == MEM_SPACE_SPI) {
        std::uint8_t bytes[8];
        chip_.spi_answer(static_cast<std::uint8_t>(command.data_low), command.parameter, bytes);
        std::copy(bytes, bytes + count, second.begin());
    } else {
        for (std::uint32_t i = 0; i < count; ++i) {
            second[i] = memory_byte(command.space, command.parameter + i);
        }
    }
    answer_pending_ = 1;
    answer_at_us_ = busy_until_us_ + ANSWER_US;
}

// Stores up to 8 bytes in spaces 0x01, 0x02 and 0x04; other spaces ignore it.
void Controller::op_write(const MailboxCommand& command) {
    std::vector<std::uint8_t>* found =
        command.space == MEM_SPACE_CODE ? nullptr : memory_space(command.space);
    if (found == nullptr) {
        return;
    }
    std::vector<std::uint8_t>& memory = *found;
    std::uint32_t mask = static_cast<std::uint32_t>(memory.size() - 1);
    std::array<std::uint8_t, 8> data = command_data(command);
    std::uint32_t count = std::min<std::uint32_t>(command.length, MAILBOX_MAX_DATA);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t address = (command.parameter + i) & mask;
        memory[address] = data[i];
        if (command.space == MEM_SPACE_REGISTERS) {
            register_written(address, data[i]);
        }
    }
}

// Hook for the registers the firmware acts on: 0x02 to 0xF340 arms the
// activation, 0x01 to 0xF342 then carries it out; any other byte to 0xF340
// disarms it.
void Controller::register_written(std::uint32_t address, std::uint8_t value) {
    if (address == REG_ACTIVATE_1 || address == REG_ACTIVATE_2) {
        activation_writes_.push_back({address, value});
    }
    if (address == REG_ACTIVATE_1) {
        activation_armed_ = value == ACTIVATE_1_VALUE;
    } else if (address == REG_ACTIVATE_2 && value == ACTIVATE_2_VALUE && activation_armed_) {
        activation_armed_ = false;
        activate();
    }
}

// The controller restarts from the image in flash section 1. An image that
// does not validate is not started: the old firmware keeps running. Either
// way the host controller goes through its reset and comes back not ready.
void Controller::activate() {
    ++flash_activity_.activations;
    if (!bound_driver_.empty() || host_.running() || bus_master()) {
        ++flash_activity_.activations_under_driver;
    }
    host_.restart(exec_at_us_, setup_.faults.not_ready_after_activation);
    if (!chip_.fitted()) {
        return;
    }
    FirmwareVersion version{};
    if (section1_image_version(chip_.contents(), version) == STATUS_OK) {
        std::memcpy(&code_[RUNNING_VERSION_ADDRESS], version.bytes, 6);
    }
}

void Controller::op_flash_setup(const MailboxCommand&) {}

// Data: the part's parameter block, whose byte 3 is the sector size in 4 KiB
// units; length: the sector count; parameter: the start address (the chip
// erases: FlashChip::erase). An erase ends any open program sequence.
void Controller::op_flash_erase(const MailboxCommand& command) {
    ++flash_activity_.erase_commands;
    count_write_while_running();
    program_open_ = false;
    if (!chip_.erase(command_data(command)[3] * FLASH_UNIT_BYTES, command.length,
                     command.parameter)) {
        ++flash_activity_.refused_write_protected;
    }
}

// A program start opens a program sequence when it is of the chip's family
// (0x1D for an SST chip, 0x11 for any other); otherwise it closes it. Data and
// last chunks program at their own address while a sequence is open and are
// taken with no effect while none is; the last chunk closes it.
void Controller::op_flash_program(const MailboxCommand& command) {
    ++flash_activity_.program_commands;
    count_write_while_running();
    if (command.opcode == FW_OP_FLASH_PROGRAM_START ||
        command.opcode == FW_OP_FLASH_PROGRAM_START_ALT) {
        const bool sst = chip_maker() == FLASH_MAKER_SST;
        program_open_ = (command.opcode == FW_OP_FLASH_PROGRAM_START_ALT) == sst;
    } else {
        if (!program_open_) {
            ++flash_activity_.ignored_chunks;
        } else {
            std::array<std::uint8_t, 8> data = command_data(command);
            chip_.program(command.parameter, data.data(),
                          std::min<std::uint32_t>(command.length, MAILBOX_MAX_DATA));
        }
        if (command.opcode == FW_OP_FLASH_PROGRAM_LAST) {
            program_open_ = false;
        }
    }
    if (chip_.write_protected()) {
        ++flash_activity_.refused_write_protected;
    }
}

void Controller::op_ignored(const MailboxCommand&) {}

void Controller::count_write_while_running() {
    if (host_.running()) {
        ++flash_activity_.writes_while_running;
    }
}

}  // namespace korvfw::sim
