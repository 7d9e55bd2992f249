// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "fake_bus.h"
#include "pci/config_access.h"

namespace korvfw {
namespace {

using testing::FakeBus;
using testing::PortOp;

class ConfigAccessTest : public ::testing::Test {
  protected:
    void SetUp() override { port_io_install(&bus); }
    void TearDown() override { port_io_install(nullptr); }
    FakeBus bus;
};

TEST_F(ConfigAccessTest, EachAccessIsTheAddressThenOneDataPortOperation) {
    const PciLocation at{1, 2, 3};
    bus.add_function(at, 0x1234, 0x5678);
    bus.space(at)[0x40] = 0x11;
    bus.space(at)[0xE3] = 0x22;
    bus.space(at)[0xF5] = 0x33;

    EXPECT_EQ(cfg_read32(at, 0x40), 0x11u);
    EXPECT_EQ(cfg_read8(at, 0xE3), 0x22);
    EXPECT_EQ(cfg_read8(at, 0xF5), 0x33);
    cfg_write8(at, 0xE0, 0x02);
    cfg_write32(at, 0xF8, 0xCAFEF00D);

    const std::vector<PortOp> expected = {
        {PortOp::OUT32, 0xCF8, 0x80011340}, {PortOp::IN32, 0xCFC, 0x11},
        {PortOp::OUT32, 0xCF8, 0x800113E0}, {PortOp::IN8, 0xCFF, 0x22},
        {PortOp::OUT32, 0xCF8, 0x800113F4}, {PortOp::IN8, 0xCFD, 0x33},
        {PortOp::OUT32, 0xCF8, 0x800113E0}, {PortOp::OUT8, 0xCFC, 0x02},
        {PortOp::OUT32, 0xCF8, 0x800113F8}, {PortOp::OUT32, 0xCFC, 0xCAFEF00D},
    };
    EXPECT_EQ(bus.ops, expected);
    EXPECT_EQ(bus.space(at)[0xE0], 0x02);
}

TEST_F(ConfigAccessTest, FieldsAreMaskedToTheirWidths) {
    EXPECT_EQ(config_address({0x1FF, 32, 8}, 0x1FF), 0x80FF00FCu);
    EXPECT_EQ(config_address({0, 33, 9}, 0x40), config_address({0, 1, 1}, 0x40));
}

// Every backend and bus takes the latched dword apart with this one decode.
TEST(ConfigAddress, DecodesWhatItEncodesAndIgnoresTheReservedBits) {
    struct Case {
        std::uint32_t address;
        bool enabled;
        PciLocation location;
        std::uint8_t reg;
    };
    const Case cases[] = {
        {0x800113E0, true, {1, 2, 3}, 0xE0},  {0x80FFFFFF, true, {255, 31, 7}, 0xFC},
        {0xFE0113E3, true, {1, 2, 3}, 0xE0},  // bits 30-24 and the low two bits
        {0x7F0113E0, false, {1, 2, 3}, 0xE0}, {0x00000000, false, {0, 0, 0}, 0x00},
    };
    for (const Case& c : cases) {
        const ConfigAddressFields fields = decode_config_address(c.address);
        EXPECT_EQ(fields.enabled, c.enabled) << std::hex << c.address;
        EXPECT_EQ(fields.location, c.location) << std::hex << c.address;
        EXPECT_EQ(fields.reg, c.reg) << std::hex << c.address;
        EXPECT_EQ(fields.slot, pci_slot(c.location)) << std::hex << c.address;
    }
    for (std::uint32_t slot = 0; slot < (1u << 16); ++slot) {
        const PciLocation at = pci_location_of_slot(slot);
        ASSERT_EQ(pci_slot(at), slot);
        ASSERT_EQ(decode_config_address(config_address(at, 0x41)).slot, slot);
    }
}

TEST_F(ConfigAccessTest, AnAbsentFunctionReadsAllOnesEveryTime) {
    EXPECT_EQ(cfg_read32({7, 0, 0}, 0x00), 0xFFFFFFFFu);
    EXPECT_EQ(cfg_read8({7, 0, 0}, 0xE0), 0xFF);
    EXPECT_EQ(cfg_read8({7, 0, 0}, 0xE0), 0xFF);
    EXPECT_EQ(bus.ops.size(), 6u);  // nothing cached
}

// One CONFIG_ADDRESS for every thread, as raw x86 ports have. A data access
// reaches the function of the address latched last, whoever latched it; one
// made by another thread than the one that latched it, or by the same thread
// after another thread's address write, is an interleaved pair. A dword read
// returns the latched address; a byte write is kept per function.
class SharedLatch : public PortIo {
  public:
    explicit SharedLatch(bool locks) { set_locks_pairs(locks); }

    void port_out32(std::uint16_t port, std::uint32_t value) override {
        if (port == CONFIG_ADDRESS) {
            latched_.store(value);
            latched_by_.store(std::this_thread::get_id());
            std::this_thread::yield();  // widens the window another thread could break into
            return;
        }
        data_access();
    }
    std::uint32_t port_in32(std::uint16_t) override { return data_access(); }
    void port_out8(std::uint16_t, std::uint8_t value) override {
        written_[(data_access() >> 8) & 0xFF].store(value);
    }
    std::uint8_t port_in8(std::uint16_t) override {
        return written_[(data_access() >> 8) & 0xFF].load();
    }

    int interleaved() const { return interleaved_.load(); }

  private:
    std::uint32_t data_access() {
        if (latched_by_.load() != std::this_thread::get_id()) {
            interleaved_.fetch_add(1);
        }
        return latched_.load();
    }

    std::atomic<std::uint32_t> latched_{0};
    std::atomic<std::thread::id> latched_by_{};
    std::atomic<int> interleaved_{0};
    std::array<std::atomic<std::uint8_t>, 256> written_{};  // by device << 3 | function
};

// The fake sees a pair that another thread broke into.
TEST(ConfigAccessAtOnce, TheSharedLatchSeesAnInterleavedPair) {
    SharedLatch latch(false);
    latch.port_out32(CONFIG_ADDRESS, config_address({0, 1, 0}, 0x40));
    std::thread([&] { latch.port_out32(CONFIG_ADDRESS, config_address({0, 2, 0}, 0x40)); }).join();
    EXPECT_EQ(latch.port_in32(CONFIG_DATA), config_address({0, 2, 0}, 0x40));
    EXPECT_EQ(latch.interleaved(), 1);
}

// Threads that each work on their own function through one latch: with the
// backend asking for pci_lock, no pair is broken into and every access
// reaches its own thread's function.
TEST(ConfigAccessAtOnce, OnOneLatchEveryPairIsMadeUnderTheLock) {
    SharedLatch latch(true);
    port_io_install(&latch);
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 4000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const PciLocation own{0, t + 1, t};
            for (int i = 0; i < ROUNDS; ++i) {
                const auto value = static_cast<std::uint8_t>(i * THREADS + t);
                cfg_write8(own, 0xE0, value);
                wrong += cfg_read8(own, 0xE0) != value;
                wrong += cfg_read32(own, 0x40) != config_address(own, 0x40);
                cfg_write32(own, 0xF8, 0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    port_io_install(nullptr);
    EXPECT_EQ(latch.interleaved(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korvfw
