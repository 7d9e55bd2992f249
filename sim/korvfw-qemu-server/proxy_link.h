// SPDX-License-Identifier: Apache-2.0
// The message protocol of QEMU's proxy PCI device (-device
// x-pci-proxy-dev,fd=N, QEMU 7.2): QEMU keeps the device on its guest's bus
// and sends every access to it over a stream socket to this process.
//
// A message is a 16-byte header (int command, 4 bytes of padding, a 64-bit
// size), then `size` bytes of data; file descriptors ride along with the
// header as SCM_RIGHTS. Configuration and BAR reads and writes wait for a
// RETURN holding a 64-bit value, a device reset for an empty RETURN; memory
// and interrupt set-up get no answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/model/controller.h"
#include "sim/model/virtual_clock.h"

namespace korvfw::sim {

enum ProxyCommand : std::int32_t {
    PROXY_SYNC_SYSMEM = 0,  // the guest's RAM, as memory descriptors (up to 8)
    PROXY_RETURN = 1,       // the answer to a request
    PROXY_CONFIG_WRITE = 2,
    PROXY_CONFIG_READ = 3,
    PROXY_BAR_WRITE = 4,
    PROXY_BAR_READ = 5,
    PROXY_SET_IRQFD = 6,  // two event descriptors: interrupt and resample
    PROXY_DEVICE_RESET = 7,
};

inline constexpr std::size_t PROXY_HEADER_BYTES = 16;
// The largest data part: the memory message (8 addresses, sizes, offsets).
inline constexpr std::size_t PROXY_MAX_DATA_BYTES = 192;
inline constexpr std::size_t PROXY_MAX_FDS = 8;
// Data of a configuration access: u32 address, u32 value, int length.
inline constexpr std::size_t PROXY_CONFIG_DATA_BYTES = 12;
// Data of a BAR access: u64 address, u64 value, unsigned size, bool memory.
inline constexpr std::size_t PROXY_BAR_DATA_BYTES = 24;

struct ProxyMessage {
    std::int32_t command = 0;
    std::uint64_t size = 0;
    std::array<std::uint8_t, PROXY_MAX_DATA_BYTES> data{};
    std::vector<int> fds;  // received descriptors; the receiver closes them
};

// Reads one whole message from a blocking stream socket. 1: a message;
// 0: the other end closed the socket between messages; -1: a broken or
// malformed message, with `error` saying what (descriptors received are closed).
int proxy_receive(int socket, ProxyMessage& out, std::string& error);

// Sends a message (header and data in one write, descriptors as SCM_RIGHTS).
bool proxy_send(int socket, std::int32_t command, const void* data, std::size_t size,
                const std::vector<int>& fds = {});

// Sends a RETURN: with a 64-bit value, or empty.
bool proxy_send_return(int socket, std::optional<std::uint64_t> value);

// One simulated function behind one proxy device. The configuration space
// the guest sees is the controller's, header and all (sim/model/controller.h):
// BAR 0 is its USB host controller registers, answered by BAR reads and
// writes; the function never raises its interrupt pin (nothing is ever
// connected). The multi-function bit of the header type is set when its
// device has several functions. Every access reaches the controller as one
// configuration access of its width (a word as a dword read, or as two byte
// writes), at the machine's time, after the time has caught up with the wall clock.
class ProxyFunction {
  public:
    ProxyFunction(Controller& controller, VirtualClock& clock, bool multifunction)
        : controller_(controller), clock_(clock) {
        if (multifunction) {
            controller_.set_multi_function();
        }
    }

    Controller& controller() { return controller_; }

    enum class Outcome { NO_REPLY, REPLY, UNKNOWN };
    // Handles one message: REPLY with `reply` set to what the RETURN holds
    // (empty: an empty RETURN), NO_REPLY, or UNKNOWN for a command or a data
    // size this protocol does not have. Descriptors of the message are closed.
    Outcome handle(ProxyMessage& message, std::optional<std::uint64_t>& reply);

    std::uint64_t config_reads() const { return config_reads_; }
    std::uint64_t config_writes() const { return config_writes_; }

    std::uint32_t config_read(std::uint32_t address, int length);
    void config_write(std::uint32_t address, std::uint32_t value, int length);
    // A BAR access of 1 to 8 bytes at a guest physical address (QEMU sends
    // the BAR's base plus the offset): memory is BAR 0, I/O is none.
    std::uint64_t bar_read(std::uint64_t address, unsigned size, bool memory);
    void bar_write(std::uint64_t address, std::uint64_t value, unsigned size, bool memory);
    std::uint64_t bar_accesses() const { return bar_accesses_; }

  private:
    Controller& controller_;
    VirtualClock& clock_;
    std::uint64_t config_reads_ = 0;
    std::uint64_t config_writes_ = 0;
    std::uint64_t bar_accesses_ = 0;
};

}  // namespace korvfw::sim
