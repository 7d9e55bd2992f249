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

// The chipset models: QEMU's i440FX (`-M pc`) and Q35 (`-M q35`).
enum class Chipset { PC, Q35 };

// The layout on a machine with -nodefaults: bus 0 holds the functions of bus 0
// at their device and function numbers; a bus N above 0 is reached by a
// chain of N bridges, the bridge to bus k on bus k-1 at its highest free
// device, so that the firmware, which numbers buses depth first, gives the
// bridges buses 1 to N and the bridges before the first bus that holds
// functions stay empty. On the i440FX every bridge is a `pci-bridge`; on Q35
// bus 1 is a PCI Express root port's (`pcie-root-port`, its link holds device
// 0 alone), bus 2 a `pcie-pci-bridge`'s at device 0 behind it, and the buses
// after it `pci-bridge`s. Several functions of one device are one
// multi-function device.
//
// False with `error` naming the function and why, for a layout no PCI
// topology of the machine can hold: a function at a device of bus 0 that the
// chipset holds (i440FX: 0 and 1; Q35: 0 and 31), a function other than 0
// of a device without function 0 (the kernel never looks past a missing
// function 0), a bus whose bridge finds no free device on the bus before it,
// and on Q35 a function on a root port's link at a device other than 0, or
// there when the link holds the bridge to bus 2.
bool guest_layout(Chipset chipset, const std::vector<PciLocation>& functions, GuestLayout& out,
                  std::string& error);

// The -device argument of function `index` of the layout, on socket `fd`.
std::string proxy_device_argument(const GuestLayout& layout, std::size_t index, int fd);

}  // namespace korvfw::sim
