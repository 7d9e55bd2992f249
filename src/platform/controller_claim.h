// SPDX-License-Identifier: Apache-2.0
// Taking a controller away from the rest of the system for its update.
#pragma once

#include "base/status.h"
#include "base/types.h"

namespace korvfw {

// The update calls claim just before a controller's first erase and, when the
// claim succeeded, release when that controller's block ends, whatever its
// outcome. On Linux the claim detaches the kernel's driver and keeps the
// function powered; release puts both back. Only the update claims: reading
// through the mailbox (/C, /D, /T) leaves the controller where it is.
class ControllerClaim {
  public:
    virtual ~ControllerClaim() = default;
    // STATUS_OK, or a negative status after printing one line that says why
    // the controller cannot be taken; it must then not be updated, and nothing
    // of the claim is left behind.
    virtual StatusCode claim(PciLocation location) = 0;
    // Whether the claim on location took anything that release gives back.
    // The update then lets the controller take its last command (the
    // activation) before release, so that it restarts while nothing else uses
    // it. Claims on different controllers may run at once, each on its own
    // thread; one controller's claim and release stay on one thread.
    virtual bool holds(PciLocation location) const = 0;
    // Gives back what claim took. A failure prints one line of its own and
    // leaves the update's result as it is.
    virtual void release(PciLocation location) = 0;
};

// Installs the claim for the run; nullptr installs the default, which takes
// nothing and always succeeds (a machine without drivers in the way).
void controller_claim_install(ControllerClaim* claim);
ControllerClaim& controller_claim();

}  // namespace korvfw
