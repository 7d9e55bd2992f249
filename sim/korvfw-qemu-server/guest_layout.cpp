// SPDX-License-Identifier: Apache-2.0
#include "sim/korvfw-qemu-server/guest_layout.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>

namespace korvfw::sim {

namespace {

// Device numbers on a bus run from 0 to 31, and the search for a bridge's slot starts at the top
// one, 31.
constexpr int DEVICES_PER_BUS = 32;
// i440FX: device 0 is the host bridge, device 1 the ISA bridge with IDE,
// USB and power management. Q35: device 0 is the host bridge, device 31 the
// LPC bridge with SATA and SMBus.
bool chipset_device(Chipset chipset, int device) {
    // Example: on the i440FX, devices 0 and 1 are the chipset's; on Q35, device 31 is the
    // chipset's and device 1 is not.
    return chipset == Chipset::PC ? device < 2 : device == 0 || device == 31;
}

std::string bridge_id(int bus) {
    return "korvfw-bridge" + std::to_string(bus);
}

// Bus 0 is the machine's root bus; a bus above 0 is named by the bridge that leads to it, so bus 3
// is "korvfw-bridge3".
std::string bus_id(Chipset chipset, int bus) {
    return bus == 0 ? (chipset == Chipset::PC ? "pci.0" : "pcie.0") : bridge_id(bus);
}

// Device numbers up to 31 give at most "0x1f", which fits the 8-byte buffer with its terminator.
std::string hex(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

// The first loop gathers every bus's devices and every device's functions before any check runs,
// so the order of functions in the file does not matter. For example, function 2 may come before
// function 0 of the same device.
bool guest_layout(Chipset chipset, const std::vector<PciLocation>& functions, GuestLayout& out,
                  std::string& error) {
    GuestLayout layout;
    // Devices in use on each bus, and the functions of each device.
    std::map<int, std::set<int>> used;
    std::map<std::pair<int, int>, std::set<int>> device_functions;
    int top_bus = 0;
    for (const PciLocation& at : functions) {
        used[at.bus].insert(at.device);
        device_functions[{at.bus, at.device}].insert(at.function);
        top_bus = std::max(top_bus, at.bus);
    }
    for (const PciLocation& at : functions) {
        const std::string name = pci_function_name(at);
        if (at.bus == 0 && chipset_device(chipset, at.device)) {
            error = name + ": device " + std::to_string(at.device) +
                    " of bus 0 is the chipset's; no function can be put there";
            return false;
        }
        if (at.function != 0 && device_functions[{at.bus, at.device}].count(0) == 0) {
            error = name + ": its device has no function 0, so the kernel would never look for it";
            return false;
        }
        if (chipset == Chipset::Q35 && at.bus == 1 && at.device != 0) {
            error = name + ": bus 1 is a PCI Express root port's link, which holds device 0 alone";
            return false;
        }
        // On Q35, any function on bus 2 or above needs the pcie-pci-bridge at device 0 of bus 1.
        // Any function on bus 1 is then refused.
        if (chipset == Chipset::Q35 && at.bus == 1 && top_bus > 1) {
            error = name + ": bus 1 is a PCI Express root port's link, which holds the bridge to " +
                    "bus 2";
            return false;
        }
    }
    // The chain: bridge k on bus k-1, at the highest device free there.
    for (int bus = 1; bus <= top_bus; ++bus) {
        const std::set<int>& taken = used[bus - 1];
        int slot = DEVICES_PER_BUS - 1;
        while (slot >= 0 &&
               (taken.count(slot) != 0 || (bus == 1 && chipset_device(chipset, slot)))) {
            --slot;
        }
        // Bus 1 on Q35 is the root port's link, which holds only device 0. The checks above have
        // already made sure that no function is there.
        if (chipset == Chipset::Q35 && bus == 2) {
            slot = 0;  // the root port's link
        }
        // Because bus is never above top_bus, at least one function sits on bus or above, so this
        // loop always sets error and returns.
        if (slot < 0) {
            // Name the first function that needs the bridge.
            for (const PciLocation& at : functions) {
                if (at.bus >= bus) {
                    error = pci_function_name(at) + ": bus " + std::to_string(bus - 1) +
                            " has no free device for the bridge to bus " + std::to_string(bus);
                    return false;
                }
            }
        }
        // Example: "id=korvfw-bridge1,bus=pci.0,addr=0x1f".
        const std::string place =
            "id=" + bridge_id(bus) + ",bus=" + bus_id(chipset, bus - 1) + ",addr=" + hex(slot);
        if (chipset == Chipset::Q35 && bus == 1) {
            layout.bridges.push_back("pcie-root-port," + place + ",chassis=1");
        } else if (chipset == Chipset::Q35 && bus == 2) {
            layout.bridges.push_back("pcie-pci-bridge," + place);
        } else {
            layout.bridges.push_back("pci-bridge," + place + ",chassis_nr=" + std::to_string(bus) +
                                     ",shpc=off");
        }
    }
    // Ids follow positions in `functions`. A function is multi-function when its device holds more
    // than one distinct function number.
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const PciLocation& at = functions[i];
        layout.functions.push_back(
            {at, "korvfw" + std::to_string(i), device_functions[{at.bus, at.device}].size() > 1});
        layout.buses.push_back(bus_id(chipset, at.bus));
    }
    // `out` is written only here, so a false return leaves it as it was.
    out = std::move(layout);
    return true;
}

// `index` must be below layout.functions.size(); nothing checks it. Example: index 0 at device 3,
// function 1, on bus 2 of the i440FX, with fd 7, gives
// "x-pci-proxy-dev,id=korvfw0,fd=7,bus=korvfw-bridge2,addr=0x3.1,multifunction=on".
std::string proxy_device_argument(const GuestLayout& layout, std::size_t index, int fd) {
    const GuestFunction& f = layout.functions[index];
    return "x-pci-proxy-dev,id=" + f.id + ",fd=" + std::to_string(fd) +
           ",bus=" + layout.buses[index] + ",addr=" + hex(f.location.device) + "." +
           std::to_string(f.location.function) + (f.multifunction ? ",multifunction=on" : "");
}

}  // namespace korvfw::sim
