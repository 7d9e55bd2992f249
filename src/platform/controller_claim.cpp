// SPDX-License-Identifier: Apache-2.0
#include "platform/controller_claim.h"

namespace korvfw {
namespace {

// The default claim takes nothing: claim always succeeds, holds answers false so the update does
// not hold back the activation, and release has nothing to give back.
class NoClaim : public ControllerClaim {
  public:
    StatusCode claim(PciLocation) override { return STATUS_OK; }
    bool holds(PciLocation) const override { return false; }
    void release(PciLocation) override {}
};

NoClaim no_claim;
ControllerClaim* installed = &no_claim;

}  // namespace

void controller_claim_install(ControllerClaim* claim) {
    // nullptr falls back to the default, so controller_claim() never dereferences a null pointer.
    installed = claim != nullptr ? claim : &no_claim;
}

ControllerClaim& controller_claim() {
    return *installed;
}

}  // namespace korvfw
