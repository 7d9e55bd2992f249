// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "fake_bus.h"
#include "pci/controller_table.h"

namespace korvfw {
namespace {

using testing::FakeBus;

class ControllerTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        controller_table_reset();
        bus.record_ports = false;
        port_io_install(&bus);
    }
    void TearDown() override {
        port_io_install(nullptr);
        controller_table_reset();
    }
    std::vector<PciLocation> table() {
        std::vector<PciLocation> found;
        for (int i = 0; i < controller_count(); ++i) {
            select_controller(i);
            PciLocation l;
            current_location(&l.bus, &l.device, &l.function);
            found.push_back(l);
        }
        return found;
    }
    FakeBus bus;
};

TEST_F(ControllerTableTest, AnEmptyBusReadsEveryFunctionOnce) {
    EXPECT_EQ(scan_controllers(), 0);
    EXPECT_EQ(bus.config_reads, 65536);
}

TEST_F(ControllerTableTest, OrdersByIdPairFirstThenScanOrder) {
    bus.add_function({2, 0, 0}, 0x4D6A, 0x3962);
    bus.add_function({3, 0, 0}, 0x4D6A, 0x3962);
    bus.add_function({5, 0, 0}, 0x5E2B, 0x7C30);
    bus.add_function({4, 1, 1}, 0x4D6A, 0x3960);
    bus.add_function({4, 1, 0}, 0x4D6A, 0x3960);
    bus.add_function({6, 0, 0}, 0x5E2B, 0x7C31);  // not a supported pair
    EXPECT_EQ(scan_controllers(), 5);
    const std::vector<PciLocation> expected = {
        {5, 0, 0}, {4, 1, 0}, {4, 1, 1}, {2, 0, 0}, {3, 0, 0}};
    EXPECT_EQ(table(), expected);
}

TEST_F(ControllerTableTest, KeepsTheFirstTenInPairThenScanOrder) {
    for (int i = 0; i < 12; ++i) {
        bus.add_function({i, 0, 0}, 0x5E2B, 0x7C30);
    }
    bus.add_function({0, 1, 0}, 0x4D6A, 0x3960);
    EXPECT_EQ(scan_controllers(), 10);
    EXPECT_EQ(table().front(), (PciLocation{0, 0, 0}));
    EXPECT_EQ(table().back(), (PciLocation{9, 0, 0}));
    // One pass over the whole bus, however early the table fills up.
    EXPECT_EQ(bus.config_reads, 65536);
}

// The single pass gives the table the four per-pair searches would: every
// pair's matches, each pair from the start of the bus, pairs in order. A
// function that reads all ones (absent) or another key is never taken.
TEST_F(ControllerTableTest, OnePassGivesThePerPairOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<PciLocation, int>> functions;  // location, pair index
        std::vector<PciLocation> expected;
    };
    const std::vector<Case> cases = {
        {"pairs in reverse bus order",
         {{{9, 0, 0}, 0}, {{0, 0, 0}, 3}, {{1, 0, 0}, 2}, {{2, 0, 0}, 1}, {{3, 0, 0}, 0}},
         {{3, 0, 0}, {9, 0, 0}, {2, 0, 0}, {1, 0, 0}, {0, 0, 0}}},
        {"functions of one device, high bus last",
         {{{255, 31, 7}, 1}, {{0, 31, 7}, 1}, {{0, 0, 7}, 1}, {{0, 0, 1}, 1}},
         {{0, 0, 1}, {0, 0, 7}, {0, 31, 7}, {255, 31, 7}}},
        {"a later pair cut off by a full table",
         {{{0, 0, 0}, 3},
          {{1, 0, 0}, 3},
          {{2, 0, 0}, 0},
          {{3, 0, 0}, 0},
          {{4, 0, 0}, 0},
          {{5, 0, 0}, 0},
          {{6, 0, 0}, 0},
          {{7, 0, 0}, 0},
          {{8, 0, 0}, 0},
          {{9, 0, 0}, 0},
          {{10, 0, 0}, 2},
          {{11, 0, 0}, 2}},
         {{2, 0, 0},
          {3, 0, 0},
          {4, 0, 0},
          {5, 0, 0},
          {6, 0, 0},
          {7, 0, 0},
          {8, 0, 0},
          {9, 0, 0},
          {10, 0, 0},
          {11, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller_table_reset();
        FakeBus fake;
        fake.record_ports = false;
        for (const auto& [location, pair] : c.functions) {
            fake.add_function(location, SUPPORTED_CONTROLLER_IDS[pair].vendor_id,
                              SUPPORTED_CONTROLLER_IDS[pair].device_id);
        }
        fake.add_function({20, 0, 0}, 0xFFFF, 0xFFFF);  // reads as all ones
        port_io_install(&fake);
        EXPECT_EQ(scan_controllers(), static_cast<int>(c.expected.size()));
        EXPECT_EQ(table(), c.expected);
        port_io_install(&bus);
    }
}

// After a full table, the search for the functions left out takes them in the
// order the table would have: the rest of the pair it filled up in, then the
// later pairs. It changes nothing in the table, and after a table that did not
// fill up it reads nothing at all.
TEST_F(ControllerTableTest, FindsTheFunctionsLeftOutInTableOrder) {
    for (int i = 0; i < 12; ++i) {
        bus.add_function({i, 0, 0}, 0x5E2B, 0x7C30);
    }
    bus.add_function({0, 1, 0}, 0x4D6A, 0x3962);
    bus.add_function({0, 2, 0}, 0x4D6A, 0x3960);
    ASSERT_EQ(scan_controllers(), 10);
    const std::vector<PciLocation> first_ten = table();
    PciLocation left_out[3];
    const int scan_reads = bus.config_reads;
    EXPECT_EQ(find_left_out_controllers(left_out, 2), 4);  // two named, four found
    EXPECT_EQ(left_out[0], (PciLocation{10, 0, 0}));
    EXPECT_EQ(left_out[1], (PciLocation{11, 0, 0}));
    EXPECT_EQ(find_left_out_controllers(left_out, 3), 4);
    EXPECT_EQ(left_out[2], (PciLocation{0, 2, 0}));  // 4D6A:3960 before 4D6A:3962
    EXPECT_EQ(bus.config_reads, scan_reads);
    EXPECT_EQ(table(), first_ten);

    controller_table_reset();
    FakeBus nine;
    nine.record_ports = false;
    for (int i = 0; i < 9; ++i) {
        nine.add_function({i, 0, 0}, 0x5E2B, 0x7C30);
    }
    port_io_install(&nine);
    ASSERT_EQ(scan_controllers(), 9);
    const int reads = nine.config_reads;
    EXPECT_EQ(find_left_out_controllers(left_out, 3), 0);
    EXPECT_EQ(nine.config_reads, reads);
}

TEST_F(ControllerTableTest, SelectionOutsideTheTableChangesNothing) {
    PciLocation l{};
    current_location(&l.bus, &l.device, &l.function);
    EXPECT_EQ(l, NO_LOCATION);
    current_location(nullptr, nullptr, nullptr);
    EXPECT_EQ(select_controller(0), ERR_ENTITY_NOT_FOUND);

    bus.add_function({1, 2, 3}, 0x5E2B, 0x7C30);
    bus.add_function({1, 2, 4}, 0x5E2B, 0x7C30);
    ASSERT_EQ(scan_controllers(), 2);
    ASSERT_EQ(select_controller(1), STATUS_OK);
    EXPECT_EQ(select_controller(-1), ERR_ENTITY_NOT_FOUND);
    EXPECT_EQ(select_controller(2), ERR_ENTITY_NOT_FOUND);
    std::int32_t function = 0;
    current_location(nullptr, nullptr, &function);
    EXPECT_EQ(function, 4);
}

}  // namespace
}  // namespace korvfw
