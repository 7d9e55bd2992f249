// SPDX-License-Identifier: Apache-2.0
// Where the simulated functions go on the guest's PCI bus: QEMU devices that
// put each function at its machine-file address.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"

namespace korvfw::sim {

struct GuestFunction {
    PciLocation location;
    std::string id;      // the QEMU device id, "korvfw0", "korvfw1", ... in file order
    bool multifunction;  // its device has several functions
};

struct GuestLayout {
    // -device arguments of the bridges, in the order they must be given.
    std::vector<std::string> bridges;
    std::vector<GuestFunction> functions;  // in the order given
    // The QEMU bus id of each function's bus, indexed like functions.
    std::vector<std::string> buses;
};

// The layout on QEMU's i440FX machine (`-M pc`, with -nodefaults): bus 0
// holds the functions of bus 0 at their device and function numbers; a bus
// N above 0 is reached by a chain of N PCI-to-PCI bridges (`pci-bridge`),
// bridge k on bus k-1 at its highest free device, so that the firmware,
// which numbers buses depth first, gives the bridges buses 1 to N and the
// bridges before the first bus that holds functions stay empty. Several
// functions of one device are one multi-function device.
//
// False with `error` naming the function and why, for a layout no PCI
// topology of the machine can hold: a function at a device of bus 0 that
// the chipset holds (0 and 1), a function other than 0 of a device without
// function 0 (the kernel never looks past a missing function 0), or a bus
// whose bridge finds no free device on the bus before it.
bool pc_layout(const std::vector<PciLocation>& functions, GuestLayout& out, std::string& error);

// The -device argument of function `index` of the layout, on socket `fd`.
std::string proxy_device_argument(const GuestLayout& layout, std::size_t index, int fd);

}  // namespace korvfw::sim
