// SPDX-License-Identifier: Apache-2.0
// The /sys/bus/pci tree that korvfw-pcifs serves, without FUSE: its layout,
// how file accesses reach the simulated functions, and the removal and
// refusal faults as a kernel shows them.
#include "sim/korvfw-pcifs/pci_tree.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace korvfw::sim {
namespace {

using Names = std::vector<std::string>;

ControllerSetup at(int bus, Faults faults = {}) {
    ControllerSetup setup;
    setup.location = {bus, 0, 0};
    setup.vendor_id = 0x5E2B;
    setup.device_id = 0x7C30;
    setup.faults = faults;
    return setup;
}

std::string read_text(PciTree& tree, const std::string& path) {
    const Node node = tree.lookup(path);
    std::uint8_t bytes[64];
    const long got = tree.read(node, bytes, sizeof bytes, 0);
    return got < 0 ? "error" : std::string(reinterpret_cast<char*>(bytes), got);
}

TEST(PciTree, IsLaidOutLikeTheKernelsBus) {
    Machine machine;
    machine.add_controller(at(0x1A));
    machine.add_controller(at(3));
    PciTree tree(machine);

    EXPECT_EQ(tree.list("/"), (Names{"devices", "drivers", "drivers_probe"}));
    EXPECT_EQ(tree.list("/devices"), (Names{"0000:1a:00.0", "0000:03:00.0"}));
    EXPECT_EQ(tree.list("/devices/0000:03:00.0"),
              (Names{"config", "vendor", "device", "class", "power", "driver_override"}));
    EXPECT_EQ(tree.list("/drivers"), Names{});
    EXPECT_EQ(tree.lookup("/devices/0000:03:00.0/config").size, 256u);
    EXPECT_EQ(read_text(tree, "/devices/0000:1a:00.0/vendor"), "0x5e2b\n");
    EXPECT_EQ(read_text(tree, "/devices/0000:1a:00.0/device"), "0x7c30\n");
    EXPECT_EQ(read_text(tree, "/devices/0000:1a:00.0/class"), "0x0c0330\n");
    // Only the kernel's spelling names a function; nothing else exists.
    for (const char* path :
         {"/devices/0000:1A:00.0", "/devices/0000:05:00.0", "/devices/0001:03:00.0",
          "/devices/0000:03:00.0/rom", "/slots", "/devices/0000:03:00.0/config/x"}) {
        EXPECT_EQ(tree.lookup(path).type, Node::NONE) << path;
    }
    EXPECT_EQ(machine.config_accesses(), 0u);  // the text files come from the header as stored
}

// One file access of 1 or 4 aligned bytes is one configuration access of
// that width; anything else is split as the kernel splits it.
TEST(PciTree, ConfigAccessesKeepTheirWidth) {
    Machine machine;
    machine.add_controller(at(3));
    PciTree tree(machine);
    const Node config = tree.lookup("/devices/0000:03:00.0/config");
    std::uint8_t bytes[256];

    ASSERT_EQ(tree.read(config, bytes, 4, 0), 4);
    EXPECT_EQ(machine.config_accesses(), 1u);
    EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24, 0x7C305E2B);
    ASSERT_EQ(tree.read(config, bytes, 1, 2), 1);
    EXPECT_EQ(machine.config_accesses(), 2u);
    EXPECT_EQ(bytes[0], 0x30);
    ASSERT_EQ(tree.read(config, bytes, 6, 3), 6);  // byte 3, dword 4-7, byte 8
    EXPECT_EQ(machine.config_accesses(), 5u);
    ASSERT_EQ(tree.read(config, bytes, 300, 0), 256);  // clamped to the file
    EXPECT_EQ(tree.read(config, bytes, 4, 256), 0);

    const std::uint8_t header[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(tree.write(config, header, 4, 0xF8), 4);
    ASSERT_EQ(tree.read(config, bytes, 4, 0xF8), 4);  // MBOX_WRITE0 reads back
    EXPECT_EQ(bytes[3], 0x44);
    EXPECT_EQ(tree.write(tree.lookup("/devices/0000:03:00.0/vendor"), header, 1, 0), -EACCES);
}

TEST(PciTree, ARemovedFunctionGoesAndItsOpenConfigFailsWithNoDevice) {
    Faults removed;
    removed.removed_after_commands = 0;
    Machine machine;
    machine.add_controller(at(3, removed));
    machine.add_controller(at(4));
    PciTree tree(machine);

    EXPECT_EQ(tree.list("/devices"), Names{"0000:04:00.0"});
    EXPECT_EQ(tree.lookup("/devices/0000:03:00.0").type, Node::NONE);
    // What a file opened before the removal still holds.
    Node held;
    held.type = Node::FILE;
    held.controller = machine.controller_at({3, 0, 0});
    held.file = &FUNCTION_FILES[0];
    std::uint8_t byte = 0;
    EXPECT_EQ(tree.read(held, &byte, 1, 0xE0), -ENODEV);
    EXPECT_EQ(tree.write(held, &byte, 1, 0xE0), -ENODEV);
}

// A hot-unplug takes the device's slot: every function of it goes, whichever
// function's removal came; other devices stay.
TEST(PciTree, ARemovalTakesEveryFunctionOfTheDevice) {
    Faults removed;
    removed.removed_after_commands = 0;
    for (const int removed_function : {0, 1}) {
        Machine machine;
        for (int function : {0, 1}) {
            ControllerSetup setup = at(3, function == removed_function ? removed : Faults{});
            setup.location.function = function;
            machine.add_controller(setup);
        }
        machine.add_controller(at(4));
        PciTree tree(machine);
        EXPECT_EQ(tree.list("/devices"), Names{"0000:04:00.0"}) << removed_function;
        EXPECT_TRUE(machine.controller_at({3, 0, 0})->vanished());
        EXPECT_TRUE(machine.controller_at({3, 0, 1})->vanished());
        EXPECT_FALSE(machine.controller_at({4, 0, 0})->removed());
    }
}

TEST(PciTree, RefusedWritesAreEpermAndReadsGoOn) {
    Faults refusing;
    refusing.refuse_config_writes_after_commands = 0;
    Machine machine;
    machine.add_controller(at(3, refusing));
    PciTree tree(machine);
    const Node config = tree.lookup("/devices/0000:03:00.0/config");

    const std::uint8_t post = 0x02;
    EXPECT_EQ(tree.write(config, &post, 1, 0xE0), -EPERM);
    EXPECT_FALSE(machine.refused());  // taken over by the error
    std::uint8_t status = 0xAA;
    ASSERT_EQ(tree.read(config, &status, 1, 0xE0), 1);
    EXPECT_EQ(status, 0x00);  // nothing was posted
}

long write_text(PciTree& tree, const std::string& path, const std::string& text) {
    const Node node = tree.lookup(path);
    return tree.write(node, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0);
}

// The driver binding as the kernel's files give it: the driver link, each
// driver's bind and unbind, the runtime power control, and their refusals.
TEST(PciTree, ServesTheDriverBindingAsTheKernelDoes) {
    Machine machine;
    ControllerSetup bound = at(3);
    bound.driver = "xhci_hcd";
    machine.add_controller(bound);
    machine.add_controller(at(4));
    ControllerSetup stubborn = at(5);
    stubborn.driver = "xhci_hcd";
    stubborn.faults.driver_refuses_unbind = true;
    stubborn.faults.driver_refuses_bind = true;
    machine.add_controller(stubborn);
    PciTree tree(machine);
    const std::string f3 = "/devices/0000:03:00.0";

    EXPECT_EQ(tree.list("/drivers"), Names{"xhci_hcd"});
    EXPECT_EQ(tree.list("/drivers/xhci_hcd"), (Names{"bind", "unbind"}));
    EXPECT_EQ(tree.list(f3).back(), "driver");
    EXPECT_EQ(tree.lookup(f3 + "/driver").target, "../../drivers/xhci_hcd");
    EXPECT_EQ(tree.lookup("/devices/0000:04:00.0/driver").type, Node::NONE);
    EXPECT_EQ(read_text(tree, f3 + "/power/control"), "auto\n");

    struct Step {
        const char* path;
        const char* text;
        long result;  // the written size, or -errno
    };
    const Step steps[] = {
        {"/devices/0000:03:00.0/power/control", "on\n", 3},
        {"/devices/0000:03:00.0/power/control", "off", -EINVAL},
        {"/drivers/xhci_hcd/unbind", "0000:04:00.0", -ENODEV},  // not bound to it
        {"/drivers/xhci_hcd/unbind", "0000:03:00.0\n", 13},
        {"/drivers/xhci_hcd/unbind", "0000:03:00.0", -ENODEV},  // no longer
        {"/drivers/xhci_hcd/bind", "0000:05:00.0", -EBUSY},     // already bound
        {"/drivers/xhci_hcd/unbind", "0000:05:00.0", -EBUSY},   // driver_refuses_unbind
        {"/drivers/xhci_hcd/bind", "0000:09:00.0", -ENODEV},    // no such function
        {"/drivers/xhci_hcd/bind", "0000:04:00.0", 12},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(write_text(tree, step.path, step.text), step.result)
            << step.path << " " << step.text;
    }
    EXPECT_EQ(machine.controller(0).bound_driver(), "");
    EXPECT_EQ(tree.lookup(f3 + "/driver").type, Node::NONE);
    EXPECT_EQ(machine.controller(0).power_control(), "on");
    EXPECT_EQ(machine.controller(1).bound_driver(), "xhci_hcd");
    EXPECT_EQ(machine.controller(2).bound_driver(), "xhci_hcd");

    // driver_refuses_bind: a probe that fails.
    machine.controller(2).set_bound_driver("");
    EXPECT_EQ(write_text(tree, "/drivers/xhci_hcd/bind", "0000:05:00.0"), -ENODEV);

    // driver_override: while it names another driver, no bind takes the
    // function; a line end alone clears it.
    EXPECT_EQ(read_text(tree, f3 + "/driver_override"), "(null)\n");
    EXPECT_EQ(write_text(tree, f3 + "/driver_override", "korvfw-update"), 13);
    EXPECT_EQ(read_text(tree, f3 + "/driver_override"), "korvfw-update\n");
    EXPECT_EQ(write_text(tree, "/drivers/xhci_hcd/bind", "0000:03:00.0"), -ENODEV);
    EXPECT_EQ(machine.controller(0).bound_driver(), "");
    EXPECT_EQ(write_text(tree, f3 + "/driver_override", "xhci_hcd\n"), 9);
    EXPECT_EQ(write_text(tree, "/drivers/xhci_hcd/bind", "0000:03:00.0"), 12);
    EXPECT_EQ(write_text(tree, "/drivers/xhci_hcd/unbind", "0000:03:00.0"), 12);
    EXPECT_EQ(write_text(tree, f3 + "/driver_override", "\n"), 1);
    EXPECT_EQ(read_text(tree, f3 + "/driver_override"), "(null)\n");
    EXPECT_EQ(write_text(tree, "/drivers/xhci_hcd/bind", "0000:03:00.0"), 12);
}

// drivers_probe binds the driver that matches a function without one: the
// override's, else its matching driver, else none; nothing found is no error.
TEST(PciTree, DriversProbeBindsTheDriverThatMatches) {
    Machine machine;
    ControllerSetup left = at(3);  // a killed update's: override set, driver let go
    left.matching_driver = "xhci_hcd";
    left.driver_override = "korvfw-update";
    machine.add_controller(left);
    machine.add_controller(at(4));
    PciTree tree(machine);
    const std::string f3 = "/devices/0000:03:00.0";
    EXPECT_EQ(tree.list("/drivers"), Names{"xhci_hcd"});
    EXPECT_EQ(tree.list("/").back(), "drivers_probe");
    EXPECT_EQ(read_text(tree, f3 + "/driver_override"), "korvfw-update\n");

    EXPECT_EQ(write_text(tree, "/drivers_probe", "0000:03:00.0\n"), 13);
    EXPECT_EQ(machine.controller(0).bound_driver(), "");  // the override names no driver
    EXPECT_EQ(write_text(tree, f3 + "/driver_override", "\n"), 1);
    EXPECT_EQ(write_text(tree, "/drivers_probe", "0000:03:00.0"), 12);
    EXPECT_EQ(machine.controller(0).bound_driver(), "xhci_hcd");
    EXPECT_EQ(write_text(tree, "/drivers_probe", "0000:03:00.0"), 12);  // bound: nothing
    EXPECT_EQ(write_text(tree, "/drivers_probe", "0000:04:00.0"), 12);  // none matches
    EXPECT_EQ(machine.controller(1).bound_driver(), "");
    EXPECT_EQ(write_text(tree, "/drivers_probe", "0000:09:00.0"), -ENODEV);
}

// FUSE workers serve several threads of a program at once, each on its own
// function: every access reaches that function whole (a split read too), the
// driver files of one function change under another's accesses, and every
// access is counted.
TEST(PciTree, ThreadsAtOnceEachReachTheirOwnFunction) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 10000;
    Machine machine;
    for (int bus = 1; bus <= THREADS; ++bus) {
        ControllerSetup setup = at(bus);
        setup.driver = "xhci_hcd";
        machine.add_controller(setup);
    }
    PciTree tree(machine);
    int hooks = 0;  // the hook runs under the tree's lock: a plain count holds
    tree.set_before_access([](void* count) { ++*static_cast<int*>(count); }, &hooks);

    std::barrier start(THREADS);
    std::vector<int> mismatches(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const std::string function = "/devices/0000:0" + std::to_string(t + 1) + ":00.0";
            const Node config = tree.lookup(function + "/config");
            start.arrive_and_wait();
            for (int round = 0; round < ROUNDS; ++round) {
                const std::uint8_t mine[4] = {static_cast<std::uint8_t>(t),
                                              static_cast<std::uint8_t>(round), 0x5A,
                                              static_cast<std::uint8_t>(round >> 8)};
                mismatches[t] += tree.write(config, mine, 4, 0xF8) != 4;
                // Byte 0xF7, the dword at 0xF8, byte 0xFC: three accesses.
                std::uint8_t back[6] = {};
                mismatches[t] += tree.read(config, back, 6, 0xF7) != 6;
                mismatches[t] += !std::equal(mine, mine + 4, back + 1);
                const std::string power = round % 2 == 0 ? "on" : "auto";
                mismatches[t] += write_text(tree, function + "/power/control", power) !=
                                 static_cast<long>(power.size());
                mismatches[t] += read_text(tree, function + "/power/control") != power + "\n";
                mismatches[t] += tree.list(function).size() != 7;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
        EXPECT_EQ(machine.controller(t).power_control(), "auto");
    }
    EXPECT_EQ(tree.config_file_accesses(), 4u * THREADS * ROUNDS);
    EXPECT_EQ(hooks, 2 * THREADS * ROUNDS);
}

}  // namespace
}  // namespace korvfw::sim
