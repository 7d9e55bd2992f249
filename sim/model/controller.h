// SPDX-License-Identifier: Apache-2.0
// One simulated Korvel controller: its configuration space, the firmware side
// of the mailbox and its memory spaces, with its SPI flash chip
// (sim/model/flash_chip.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/types.h"
#include "flash/catalogue.h"
#include "mailbox/mailbox.h"
#include "sim/model/flash_chip.h"
#include "sim/model/flash_timing.h"
#include "sim/model/host_controller.h"

namespace korvfw::sim {

// Virtual-time costs of the firmware, in microseconds.
inline constexpr std::uint64_t PHASE_TAKE_US = 20;  // a posted phase reads busy this long
inline constexpr std::uint64_t ANSWER_US = 20;      // until each answer of a read is ready
// Flash work keeps busy set for the chip family's erase and program times
// (sim/flash_timing.h); without a chip it takes no time.

// Sizes of the memory spaces; addresses wrap at these sizes (all powers of two).
inline constexpr std::uint32_t STORAGE_SPACE_SIZE = 0x1000;    // spaces 0x01 and 0x02
inline constexpr std::uint32_t REGISTER_SPACE_SIZE = 0x10000;  // space 0x04
inline constexpr std::uint32_t CODE_SPACE_SIZE = 0x1000;       // space 0x08

// Largest flash a machine file may give (a 24-bit SPI address space).
inline constexpr std::uint32_t MAX_FLASH_SIZE = 0x1000000;

// The firmware's flash command set, stated apart from the tool's OP_FLASH_*
// (flash/catalogue.h): a model that took the tool's values would agree with a wrong one.
inline constexpr std::uint8_t FW_OP_FLASH_PART_SETUP_1 = 0x19;
inline constexpr std::uint8_t FW_OP_FLASH_SETUP = 0x1B;
inline constexpr std::uint8_t FW_OP_FLASH_PART_SETUP_2 = 0x1C;
inline constexpr std::uint8_t FW_OP_FLASH_ERASE = 0x30;
inline constexpr std::uint8_t FW_OP_FLASH_PROGRAM_START = 0x11;
inline constexpr std::uint8_t FW_OP_FLASH_PROGRAM_START_ALT = 0x1D;
inline constexpr std::uint8_t FW_OP_FLASH_PROGRAM_DATA = 0x1E;
inline constexpr std::uint8_t FW_OP_FLASH_PROGRAM_LAST = 0x1F;

// The PCI command register: what it stores (memory, bus master, INTx off).
inline constexpr std::uint8_t PCI_COMMAND_OFFSET = 0x04;
inline constexpr std::uint8_t PCI_COMMAND_MASTER = 0x04;
inline constexpr std::uint16_t PCI_COMMAND_STORED = 0x0406;
// The header type, with the bit of a device that has several functions.
inline constexpr std::uint8_t PCI_HEADER_TYPE_OFFSET = 0x0E;
inline constexpr std::uint8_t PCI_MULTI_FUNCTION = 0x80;
// BAR 0, the USB host controller registers (HC_BAR_SIZE of 32-bit memory).
inline constexpr std::uint8_t PCI_BAR0_OFFSET = 0x10;

// Registers of space 0x04 with a meaning to the firmware.
inline constexpr std::uint32_t REG_PROBE = 0xF382;
inline constexpr std::uint32_t REG_ACTIVATE_1 = 0xF340;
inline constexpr std::uint32_t REG_ACTIVATE_2 = 0xF342;
inline constexpr std::uint8_t ACTIVATE_1_VALUE = 0x02;
inline constexpr std::uint8_t ACTIVATE_2_VALUE = 0x01;

struct Faults {
    // The firmware takes this many commands from the start of the run, then none.
    std::optional<std::uint64_t> stall_after_commands;
    // After this many commands taken, every configuration read returns all ones.
    std::optional<std::uint64_t> vanish_after_commands;
    // After this many commands taken, the function is hot-unplugged: on a
    // file system its directory goes and its open files fail with ENODEV;
    // on the bus alone it reads all ones, as vanished.
    std::optional<std::uint64_t> removed_after_commands;
    // After this many commands taken, every configuration write is refused
    // (the kernel's EPERM): it changes nothing and the backend records it.
    std::optional<std::uint64_t> refuse_config_writes_after_commands;
    // Erase and program commands are taken and change nothing.
    bool write_protected = false;
    // The bound kernel driver refuses to let go of the function (its unbind
    // fails with EBUSY), or to take it again (its bind fails with ENODEV, as
    // after a failed probe). korvfw-pcifs only.
    bool driver_refuses_unbind = false;
    bool driver_refuses_bind = false;
    // After an activation the host controller stays not ready (its status
    // shows controller-not-ready for ever), so no driver can take it back.
    bool not_ready_after_activation = false;
};

// Everything a controller is built from; the machine file fills it.
struct ControllerSetup {
    PciLocation location{0, 0, 0};
    std::uint16_t vendor_id = 0;
    std::uint16_t device_id = 0;
    FirmwareVersion running_version{};
    bool running_version_given = false;  // false: taken from the image in flash section 1
    std::uint8_t probe_byte = 0;
    const FlashPart* flash_part = nullptr;                // answers its own record's ID read
    std::optional<std::array<std::uint8_t, 3>> flash_id;  // answers every ID read
    // The flash contents; empty when no chip is fitted (flash reads give 0xFF).
    // The controller moves them into its chip: empty in Controller::setup().
    std::vector<std::uint8_t> flash;
    // Where the contents came from and go back to; empty without flash_file.
    std::string flash_file;
    // The kernel driver bound to the function at start; empty: none. Only
    // korvfw-pcifs serves the binding; korvfw-sim keeps it as it is.
    std::string driver;
    // A driver the kernel has loaded that matches the function though it is
    // not bound at start: a probe (drivers_probe) binds it. Empty: `driver`.
    std::string matching_driver;
    // The function's driver_override at start; empty: none ("(null)").
    std::string driver_override;
    Faults faults;
};

// A write to one of the activation registers, in the order received.
struct RegisterWrite {
    std::uint32_t address;
    std::uint8_t value;
};

// Flash erase and program commands seen.
struct FlashActivity {
    std::uint64_t erase_commands = 0;
    std::uint64_t program_commands = 0;  // program start, data and last chunks
    std::uint64_t refused_write_protected = 0;
    // Data and last chunks that found no open program sequence (no start, or a
    // start of the other family) and so changed nothing.
    std::uint64_t ignored_chunks = 0;
    std::uint64_t activations = 0;  // 0x02 to 0xF340, then 0x01 to 0xF342
    // Activations while a kernel driver was bound to the function (as the
    // front knows it), had it enabled for bus mastering or ran its host
    // controller: the controller restarted under a running driver.
    std::uint64_t activations_under_driver = 0;
    // Erase and program commands (all kinds, as counted above) that arrived
    // while the host controller was running (run/stop set): flash rewritten
    // under a driver that still drives the controller.
    std::uint64_t writes_while_running = 0;
};

// Six zero bytes, or the version of the image in flash section 1 (the first
// IMAGE_BUFFER_SIZE bytes, or the whole chip when smaller) when it is valid:
// what a controller runs when the machine file does not say.
FirmwareVersion section1_version(const std::vector<std::uint8_t>& flash);

class Controller {
  public:
    explicit Controller(ControllerSetup setup);

    const ControllerSetup& setup() const { return setup_; }
    PciLocation location() const { return setup_.location; }

    // Configuration-space accesses from the machine at virtual time now_us.
    // offset is 0-255; dword accesses take offset & 0xFC. A write changes
    // the bits that the space's write mask lets it change (controller.cpp)
    // and returns false when the function refuses it
    // (refuse_config_writes_after_commands). Every front reaches the space
    // through these four, header and all.
    std::uint8_t config_read8(std::uint8_t offset, std::uint64_t now_us);
    std::uint32_t config_read32(std::uint8_t offset, std::uint64_t now_us);
    bool config_write8(std::uint8_t offset, std::uint8_t value, std::uint64_t now_us);
    bool config_write32(std::uint8_t offset, std::uint32_t value, std::uint64_t now_us);

    // The end of a run: a phase still posted is taken and its command run, as
    // the firmware would after the host has gone, unless it stalls.
    void settle();

    // A byte of configuration space as stored, without an access: no time
    // passes and no fault applies (the kernel's vendor and class files).
    std::uint8_t stored_config_byte(std::uint8_t offset) const { return config_[offset]; }
    // Sets the multi-function bit of the header type: the function is one of
    // several of its device, as the front lays the device out.
    void set_multi_function() { config_[PCI_HEADER_TYPE_OFFSET] |= PCI_MULTI_FUNCTION; }
    // A device reset: the base address registers go back to their reset
    // values (unplaced).
    void reset_base_addresses();

    // Commands taken with both phases since the start of the run.
    std::uint64_t commands_taken() const { return commands_taken_; }
    // Reads all ones: vanished or removed.
    bool vanished() const;
    // Hot-unplugged: removed_after_commands reached by this function or by
    // another function of its device. A hot-unplug removes the slot, so
    // every function of the device goes at once.
    bool removed() const;
    // Puts this function in the slot of `sibling`, a function of the same
    // device (bus and device number), so that they are removed together.
    void share_slot_with(const Controller& sibling) {
        if (removed()) {
            sibling.slot_removed_->store(true, std::memory_order_relaxed);
        }
        slot_removed_ = sibling.slot_removed_;
    }
    bool refuses_writes() const;

    // The command log records every command taken while it is on; off at start.
    void set_command_log(bool on) { log_enabled_ = on; }
    const std::vector<MailboxCommand>& command_log() const { return command_log_; }
    void clear_command_log() { command_log_.clear(); }

    // One byte of a memory space as the firmware reads it (flash: space 0x10).
    std::uint8_t memory_byte(std::uint8_t space, std::uint32_t address) const;
    const std::vector<std::uint8_t>& flash() const { return chip_.contents(); }
    // Whether an erase or a program has changed a byte of the flash this run.
    bool flash_touched() const { return chip_.touched(); }
    FirmwareVersion running_version() const;
    // The maker ID the chip answers with (0 without a chip): 0xBF chips take
    // the SST program start, all others the common one.
    std::uint8_t chip_maker() const { return chip_.maker(); }
    const std::vector<RegisterWrite>& activation_writes() const { return activation_writes_; }
    const FlashActivity& flash_activity() const { return flash_activity_; }
    // The USB host controller registers of BAR 0.
    HostController& host() { return host_; }
    const HostController& host() const { return host_; }

    // The kernel's view of the function (korvfw-pcifs): the bound driver
    // (empty: none) and the runtime power control, "auto" at start.
    const std::string& bound_driver() const { return bound_driver_; }
    void set_bound_driver(std::string driver) { bound_driver_ = std::move(driver); }
    // The driver a probe binds: the bound one, else the one that matches.
    const std::string& matching_driver() const {
        return setup_.matching_driver.empty() ? setup_.driver : setup_.matching_driver;
    }
    // The driver_override (empty: none).
    const std::string& driver_override() const { return driver_override_; }
    void set_driver_override(std::string name) { driver_override_ = std::move(name); }
    const std::string& power_control() const { return power_control_; }
    // Bus mastering as the PCI command register has it: a driver has the
    // function enabled (pci-stub never enables it).
    bool bus_master() const { return (config_[PCI_COMMAND_OFFSET] & PCI_COMMAND_MASTER) != 0; }
    void set_power_control(std::string value) { power_control_ = std::move(value); }

  private:
    struct CommandRule;

    void update(std::uint64_t now_us);
    bool stalled() const;
    void take_phase();
    bool busy(std::uint64_t now_us) const;
    bool data_ready(std::uint64_t now_us) const;
    std::uint8_t register_byte(std::uint8_t offset, std::uint64_t now_us) const;
    void store_byte(std::uint8_t offset, std::uint8_t value, std::uint64_t now_us);
    void control(std::uint8_t value, std::uint64_t now_us);

    static const CommandRule* find_rule(std::uint8_t opcode);
    void execute(const MailboxCommand& command);
    void op_read(const MailboxCommand& command);
    void op_write(const MailboxCommand& command);
    void op_flash_setup(const MailboxCommand& command);
    void op_flash_erase(const MailboxCommand& command);
    void op_flash_program(const MailboxCommand& command);
    void op_ignored(const MailboxCommand& command);
    std::uint64_t busy_for(const CommandRule& rule, const MailboxCommand& command) const;
    void activate();
    void count_write_while_running();
    void register_written(std::uint32_t address, std::uint8_t value);
    const std::vector<std::uint8_t>* memory_space(std::uint8_t space) const;
    std::vector<std::uint8_t>* memory_space(std::uint8_t space);

    ControllerSetup setup_;
    FlashChip chip_;
    // The configuration space as stored, the mailbox's phase registers
    // (0xF8-0xFF) and the answer shown (0xF0-0xF7) included.
    std::array<std::uint8_t, 256> config_{};
    std::vector<std::uint8_t> space1_, space2_, registers_, code_;

    // Mailbox: a posted phase is taken at take_at_us_ unless the firmware stalls.
    bool phase_posted_ = false;
    std::uint64_t take_at_us_ = 0;
    bool expecting_phase2_ = false;
    std::uint32_t header_ = 0;
    std::uint32_t parameter_ = 0;
    std::uint64_t busy_until_us_ = 0;  // a command executing keeps busy set
    std::uint64_t exec_at_us_ = 0;     // virtual time of the command being executed

    // Answers of a read: 0 none pending, 1 the first, 2 the second.
    int answer_pending_ = 0;
    std::uint64_t answer_at_us_ = 0;
    std::array<std::array<std::uint8_t, 8>, 2> answers_{};

    std::uint64_t commands_taken_ = 0;
    // Commands taken after which the function reads all ones (vanished or removed).
    std::uint64_t reads_all_ones_at_ = UINT64_MAX;
    // Whether the device's slot has been hot-unplugged; shared by its functions.
    std::shared_ptr<std::atomic<bool>> slot_removed_ = std::make_shared<std::atomic<bool>>(false);
    bool log_enabled_ = false;
    std::vector<MailboxCommand> command_log_;
    std::vector<RegisterWrite> activation_writes_;
    FlashActivity flash_activity_;
    bool program_open_ = false;      // a program start of the chip's family, not yet ended
    bool activation_armed_ = false;  // 0x02 was the last byte written to 0xF340
    std::string bound_driver_;
    std::string driver_override_;
    std::string power_control_ = "auto";
    HostController host_;
};

}  // namespace korvfw::sim
