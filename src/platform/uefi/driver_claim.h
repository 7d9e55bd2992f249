// SPDX-License-Identifier: Apache-2.0
// The controller claim of korvfw.efi: the firmware's own drivers (its USB
// host controller driver takes every Korvel controller at boot and runs it)
// are disconnected from the controller for its update and connected again
// after it.
#pragma once

#include <utility>
#include <vector>

#include "platform/controller_claim.h"

namespace korvfw {

class FirmwareDriverClaim : public ControllerClaim {
  public:
    // A controller the firmware has no handle for (nothing drives it) is
    // taken as it is: nothing to give back.
    StatusCode claim(PciLocation location) override;
    bool holds(PciLocation location) const override;
    void release(PciLocation location) override;

  private:
    // The firmware's handle of each controller whose drivers were stopped,
    // by bus, device and function.
    std::vector<std::pair<unsigned, void*>> held_;
};

}  // namespace korvfw
