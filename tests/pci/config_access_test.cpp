// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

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

TEST_F(ConfigAccessTest, AnAbsentFunctionReadsAllOnesEveryTime) {
    EXPECT_EQ(cfg_read32({7, 0, 0}, 0x00), 0xFFFFFFFFu);
    EXPECT_EQ(cfg_read8({7, 0, 0}, 0xE0), 0xFF);
    EXPECT_EQ(cfg_read8({7, 0, 0}, 0xE0), 0xFF);
    EXPECT_EQ(bus.ops.size(), 6u);  // nothing cached
}

}  // namespace
}  // namespace korvfw
