// SPDX-License-Identifier: Apache-2.0
// The simulated machine: PCI configuration mechanism #1 over a bus of
// simulated controllers, with virtual time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/types.h"
#include "platform/port_io.h"
#include "sim/model/controller.h"
#include "sim/model/virtual_clock.h"

namespace korvfw::sim {

// Every port operation advances virtual time by this much.
inline constexpr std::uint64_t PORT_OPERATION_US = 1;

// A write the function refuses is recorded as a refusal without an errno
// (PortIo::refusal): the simulated bus has no kernel to name a cause.
class Machine : public PortIo {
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

    VirtualClock& clock() { return clock_; }
    const VirtualClock& clock() const { return clock_; }

    void port_out32(std::uint16_t port, std::uint32_t value) override;
    std::uint32_t port_in32(std::uint16_t port) override;
    void port_out8(std::uint16_t port, std::uint8_t value) override;
    std::uint8_t port_in8(std::uint16_t port) override;

    // Every port operation, whatever the port.
    std::uint64_t port_operations() const { return port_operations_; }
    // Data-port accesses decoded while the latched address had its enable bit
    // set, whether or not a function answered.
    std::uint64_t config_accesses() const { return config_accesses_; }
    // Commands taken (both phases) by all controllers.
    std::uint64_t mailbox_commands() const;
    // Summed over all controllers (FlashActivity).
    std::uint64_t activations_under_driver() const;
    std::uint64_t flash_writes_while_running() const;

  private:
    // The controller addressed by the latched CONFIG_ADDRESS for an access at
    // data port `port`, or nullptr (counted as a configuration access when enabled).
    Controller* decode(std::uint16_t port, bool dword);
    void tick();
    [[gnu::cold, gnu::noinline]] void write_refused();

    VirtualClock clock_;
    std::vector<std::unique_ptr<Controller>> controllers_;
    // bus << 8 | device << 3 | function -> index into controllers_ plus one; 0:
    // none. 32 bits: all 65,536 locations may be fitted.
    std::unique_ptr<std::uint32_t[]> slots_;
    std::uint32_t config_address_ = 0;
    std::uint64_t port_operations_ = 0;
    std::uint64_t config_accesses_ = 0;
};

}  // namespace korvfw::sim
