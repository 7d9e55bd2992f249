// SPDX-License-Identifier: Apache-2.0
// The QEMU device server's side of the proxy device protocol, driven over a
// socket pair the way QEMU drives it (no QEMU needed), and the layout of the
// simulated functions on the guest's bus.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mailbox/mailbox.h"
#include "mailbox/transfer.h"
#include "sim/korvfw-qemu-server/guest_layout.h"
#include "sim/korvfw-qemu-server/proxy_link.h"
#include "sim/model/machine.h"

namespace korvfw::sim {
namespace {

constexpr PciLocation AT{3, 0, 0};

ControllerSetup controller_at(PciLocation at) {
    ControllerSetup setup;
    setup.location = at;
    setup.vendor_id = 0x4D6A;
    setup.device_id = 0x3961;
    setup.running_version = {{0x12, 0x05, 0x16, 0x00, 0x01, 0x03}};
    return setup;
}

// QEMU's end of one proxy device's socket, and the server's end served by
// one ProxyFunction, message by message.
class ProxyLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        qemu_ = pair[0];
        server_ = pair[1];
    }
    void TearDown() override {
        close(qemu_);
        if (server_ >= 0) {
            close(server_);
        }
    }
    ProxyFunction& fit(ControllerSetup setup, bool multifunction = false) {
        Controller* controller = machine_.add_controller(std::move(setup));
        function_.emplace(*controller, machine_.clock(), multifunction);
        return *function_;
    }

    // QEMU sends; the server takes one message and answers it when it must.
    // The answer QEMU reads: its data size and value, or nullopt for none.
    struct Answer {
        std::uint64_t size;
        std::uint64_t value;
    };
    std::optional<Answer> exchange(std::int32_t command, const void* data, std::size_t size,
                                   const std::vector<int>& fds = {}) {
        EXPECT_TRUE(proxy_send(qemu_, command, data, size, fds));
        ProxyMessage message;
        std::string error;
        EXPECT_EQ(proxy_receive(server_, message, error), 1) << error;
        EXPECT_EQ(message.fds.size(), fds.size());
        std::optional<std::uint64_t> reply;
        const auto outcome = function_->handle(message, reply);
        EXPECT_TRUE(message.fds.empty());  // closed by the server
        if (outcome != ProxyFunction::Outcome::REPLY) {
            last_outcome_ = outcome;
            return std::nullopt;
        }
        EXPECT_TRUE(proxy_send_return(server_, reply));
        ProxyMessage answer;
        EXPECT_EQ(proxy_receive(qemu_, answer, error), 1) << error;
        EXPECT_EQ(answer.command, PROXY_RETURN);
        std::uint64_t value = 0;
        std::memcpy(&value, answer.data.data(), sizeof value);
        return Answer{answer.size, value};
    }
    std::uint64_t read(std::uint32_t address, int length) {
        const std::uint32_t data[3] = {address, 0, static_cast<std::uint32_t>(length)};
        auto answer = exchange(PROXY_CONFIG_READ, data, sizeof data);
        EXPECT_TRUE(answer && answer->size == 8);
        return answer ? answer->value : 0;
    }
    void write(std::uint32_t address, std::uint32_t value, int length) {
        const std::uint32_t data[3] = {address, value, static_cast<std::uint32_t>(length)};
        auto answer = exchange(PROXY_CONFIG_WRITE, data, sizeof data);
        EXPECT_TRUE(answer && answer->size == 8 && answer->value == 0);
    }

    Machine machine_;
    std::optional<ProxyFunction> function_;
    ProxyFunction::Outcome last_outcome_ = ProxyFunction::Outcome::REPLY;
    int qemu_ = -1;
    int server_ = -1;
};

// What QEMU does when it realizes the device, in its order: memory, interrupt
// descriptors, the identification reads, each BAR sized; then a reset.
TEST_F(ProxyLinkTest, AnswersTheRealizeSequenceAsAFunctionWithoutBars) {
    fit(controller_at(AT));
    int memory[2];
    ASSERT_EQ(pipe(memory), 0);
    std::uint8_t sysmem[PROXY_MAX_DATA_BYTES] = {};
    EXPECT_FALSE(exchange(PROXY_SYNC_SYSMEM, sysmem, sizeof sysmem, {memory[0]}));
    EXPECT_EQ(last_outcome_, ProxyFunction::Outcome::NO_REPLY);
    EXPECT_FALSE(exchange(PROXY_SET_IRQFD, nullptr, 0, {memory[0], memory[1]}));
    close(memory[0]);
    close(memory[1]);

    EXPECT_EQ(read(0x00, 2), 0x4D6Au);
    EXPECT_EQ(read(0x02, 2), 0x3961u);
    EXPECT_EQ(read(0x0A, 2), 0x0C03u);  // USB controller
    EXPECT_EQ(read(0x00, 4), 0x39614D6Au);
    EXPECT_EQ(read(0x09, 1), 0x30u);  // xHCI
    EXPECT_EQ(read(0x0E, 1), 0x00u);  // single function
    for (std::uint32_t bar = 0x10; bar <= 0x28; bar += 4) {
        const std::uint64_t original = read(bar, 4);
        write(bar, 0xFFFFFFFFu, 4);
        EXPECT_EQ(read(bar, 4), 0u) << bar;  // size 0: no BAR
        write(bar, static_cast<std::uint32_t>(original), 4);
    }
    write(0x30, 0xFFFFF800u, 4);
    EXPECT_EQ(read(0x30, 4), 0u);  // no expansion ROM

    auto reset = exchange(PROXY_DEVICE_RESET, nullptr, 0);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->size, 0u);  // an empty return
    // Outside the 256 bytes of a conventional function: all ones.
    EXPECT_EQ(read(0xFE, 4), 0xFFFFFFFFu);
}

// A mailbox command through the link: a read of the running version from
// code memory, both phases posted, both answers read and acknowledged.
TEST_F(ProxyLinkTest, CarriesAMailboxConversation) {
    fit(controller_at(AT));
    auto wait = [&] { machine_.clock().advance_us(100); };
    // Phase 1: header (read, code space, 6 bytes) and parameter (0x80).
    write(0xF8, OP_READ | static_cast<std::uint32_t>(MEM_SPACE_CODE) << 8 | 6u << 16, 4);
    write(0xFC, RUNNING_VERSION_ADDRESS, 4);
    write(0xE0, MBOX_POST, 1);
    EXPECT_EQ(read(0xE0, 1) & MBOX_BUSY, MBOX_BUSY);
    wait();
    write(0xF8, 0, 4);  // phase 2: no data
    write(0xFC, 0, 4);
    write(0xE0, MBOX_POST, 1);
    wait();
    EXPECT_EQ(read(0xE0, 1), MBOX_DATA_READY);
    EXPECT_EQ(read(0xF4, 4), RUNNING_VERSION_ADDRESS);  // the echo of the parameter
    write(0xE0, MBOX_ACKNOWLEDGE, 1);
    wait();
    EXPECT_EQ(read(0xF0, 4), 0x00160512u);
    EXPECT_EQ(read(0xF4, 2), 0x0301u);
    EXPECT_EQ(machine_.controller(0).commands_taken(), 1u);
    EXPECT_EQ(function_->config_reads() + function_->config_writes(), 12u);
}

TEST_F(ProxyLinkTest, MarksFunctionsOfAMultiFunctionDeviceAndReadsAllOnesOnceVanished) {
    ControllerSetup setup = controller_at(AT);
    setup.faults.vanish_after_commands = 0;
    fit(setup, true);
    EXPECT_EQ(read(0x00, 4), 0xFFFFFFFFu);
    EXPECT_EQ(read(0x10, 4), 0xFFFFFFFFu);  // the header too
    EXPECT_EQ(read(0x0E, 1), 0xFFu);

    Machine other;
    Controller* controller = other.add_controller(controller_at(AT));
    ProxyFunction multi(*controller, other.clock(), true);
    EXPECT_EQ(multi.config_read(0x0E, 1), 0x80u);
    EXPECT_EQ(multi.config_read(0x0C, 4), 0x00800000u);
}

TEST_F(ProxyLinkTest, RefusesUnknownAndMalformedMessagesAndSeesTheEnd) {
    fit(controller_at(AT));
    EXPECT_FALSE(exchange(9, nullptr, 0));
    EXPECT_EQ(last_outcome_, ProxyFunction::Outcome::UNKNOWN);
    const std::uint32_t short_data[2] = {0, 0};
    EXPECT_FALSE(exchange(PROXY_CONFIG_READ, short_data, sizeof short_data));
    EXPECT_EQ(last_outcome_, ProxyFunction::Outcome::UNKNOWN);

    // A header that claims more data than any message has.
    std::uint8_t header[PROXY_HEADER_BYTES] = {};
    const std::uint64_t huge = 4096;
    std::memcpy(header + 8, &huge, sizeof huge);
    ASSERT_EQ(::write(qemu_, header, sizeof header), static_cast<ssize_t>(sizeof header));
    ProxyMessage message;
    std::string error;
    EXPECT_EQ(proxy_receive(server_, message, error), -1);
    EXPECT_EQ(error, "message 0 is too large");
    // A header cut short, then the end of the stream.
    ASSERT_EQ(::write(qemu_, header, 5), 5);
    shutdown(qemu_, SHUT_WR);
    EXPECT_EQ(proxy_receive(server_, message, error), -1);
    EXPECT_EQ(proxy_receive(server_, message, error), 0);
}

struct LayoutCase {
    const char* name;
    std::vector<PciLocation> functions;
    std::vector<std::string> bridges;  // the bridges' -device arguments
    std::vector<std::string> devices;  // each function's, on socket 9
    std::string error;                 // empty: the layout is possible
};

TEST(GuestLayout, PutsEachFunctionAtItsAddressOnThePcMachine) {
    const std::string proxy = "x-pci-proxy-dev,id=korvfw";
    const LayoutCase cases[] = {
        {"bus 0", {{0, 5, 0}}, {}, {proxy + "0,fd=9,bus=pci.0,addr=0x5.0"}, ""},
        {"the example bench: empty bridges to buses 1 and 2",
         {{3, 0, 0}, {4, 0, 0}},
         {"pci-bridge,id=korvfw-bridge1,bus=pci.0,addr=0x1f,chassis_nr=1,shpc=off",
          "pci-bridge,id=korvfw-bridge2,bus=korvfw-bridge1,addr=0x1f,chassis_nr=2,shpc=off",
          "pci-bridge,id=korvfw-bridge3,bus=korvfw-bridge2,addr=0x1f,chassis_nr=3,shpc=off",
          "pci-bridge,id=korvfw-bridge4,bus=korvfw-bridge3,addr=0x1f,chassis_nr=4,shpc=off"},
         {proxy + "0,fd=9,bus=korvfw-bridge3,addr=0x0.0",
          proxy + "1,fd=9,bus=korvfw-bridge4,addr=0x0.0"},
         ""},
        {"a multi-function device; the bridge takes the highest free device",
         {{1, 2, 1}, {1, 2, 0}, {0, 31, 0}},
         {"pci-bridge,id=korvfw-bridge1,bus=pci.0,addr=0x1e,chassis_nr=1,shpc=off"},
         {proxy + "0,fd=9,bus=korvfw-bridge1,addr=0x2.1,multifunction=on",
          proxy + "1,fd=9,bus=korvfw-bridge1,addr=0x2.0,multifunction=on",
          proxy + "2,fd=9,bus=pci.0,addr=0x1f.0"},
         ""},
        {"the chipset's device",
         {{0, 1, 0}},
         {},
         {},
         "0000:00:01.0: device 1 of bus 0 is the chipset's; no function can be put there"},
        {"no function 0",
         {{2, 3, 0}, {2, 4, 2}},
         {},
         {},
         "0000:02:04.2: its device has no function 0, so the kernel would never look for it"},
    };
    for (const LayoutCase& c : cases) {
        GuestLayout layout;
        std::string error;
        ASSERT_EQ(guest_layout(Chipset::PC, c.functions, layout, error), c.error.empty()) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        if (!c.error.empty()) {
            continue;
        }
        EXPECT_EQ(layout.bridges, c.bridges) << c.name;
        std::vector<std::string> devices;
        for (std::size_t i = 0; i < layout.functions.size(); ++i) {
            devices.push_back(proxy_device_argument(layout, i, 9));
        }
        EXPECT_EQ(devices, c.devices) << c.name;
    }
}

// Q35: behind a root port, then a PCI Express to PCI bridge, then bridges.
TEST(GuestLayout, PutsTheBenchBehindARootPortOnQ35) {
    GuestLayout layout;
    std::string error;
    ASSERT_TRUE(guest_layout(Chipset::Q35, {{3, 0, 0}, {4, 0, 0}, {0, 2, 0}}, layout, error));
    EXPECT_EQ(
        layout.bridges,
        (std::vector<std::string>{
            "pcie-root-port,id=korvfw-bridge1,bus=pcie.0,addr=0x1e,chassis=1",
            "pcie-pci-bridge,id=korvfw-bridge2,bus=korvfw-bridge1,addr=0x0",
            "pci-bridge,id=korvfw-bridge3,bus=korvfw-bridge2,addr=0x1f,chassis_nr=3,shpc=off",
            "pci-bridge,id=korvfw-bridge4,bus=korvfw-bridge3,addr=0x1f,chassis_nr=4,shpc=off"}));
    EXPECT_EQ(proxy_device_argument(layout, 2, 5),
              "x-pci-proxy-dev,id=korvfw2,fd=5,bus=pcie.0,addr=0x2.0");
    const std::pair<std::vector<PciLocation>, std::string> refused[] = {
        {{{0, 31, 0}},
         "0000:00:1f.0: device 31 of bus 0 is the chipset's; no function can be put there"},
        {{{1, 2, 0}},
         "0000:01:02.0: bus 1 is a PCI Express root port's link, which holds device 0 alone"},
        {{{1, 0, 0}, {2, 0, 0}},
         "0000:01:00.0: bus 1 is a PCI Express root port's link, which holds the bridge to bus 2"},
    };
    for (const auto& [functions, expected] : refused) {
        EXPECT_FALSE(guest_layout(Chipset::Q35, functions, layout, error));
        EXPECT_EQ(error, expected);
    }
}

TEST(GuestLayout, RefusesABusWhoseBridgeFindsNoFreeDevice) {
    std::vector<PciLocation> functions;
    for (int device = 2; device < 32; ++device) {
        functions.push_back({0, device, 0});
    }
    functions.push_back({1, 0, 0});
    GuestLayout layout;
    std::string error;
    EXPECT_FALSE(guest_layout(Chipset::PC, functions, layout, error));
    EXPECT_EQ(error, "0000:01:00.0: bus 0 has no free device for the bridge to bus 1");
}

}  // namespace
}  // namespace korvfw::sim
