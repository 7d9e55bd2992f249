// SPDX-License-Identifier: Apache-2.0
// korvfw: the tool on a Linux machine with Korvel controllers.
#include "cli/entry.h"
#include "platform/clock.h"
#include "platform/controller_claim.h"
#include "platform/linux/driver_claim.h"
#include "platform/linux/run_guard.h"
#include "platform/port_io.h"
#if KORVFW_RAW_PORTS
#include "platform/linux/raw_ports.h"
#else
#include "platform/linux/sysfs_config.h"
#endif

namespace {

using namespace korvfw;

SystemClock system_clock;
RunLock run_lock;
// Detaches the kernel's driver from each controller for its update.
KernelDriverClaim driver_claim;
#if KORVFW_RAW_PORTS
RawPorts backend;
#else
// Takes the list of present functions once, at start.
SysfsConfigPorts backend;
#endif

// Until this gate passes, the empty bus stays installed: nothing reaches the
// hardware before the run holds the lock and its rights are known.
bool hardware_gate() {
#if KORVFW_RAW_PORTS
    GuardStatus status = guard_raw_run(run_lock, KORVFW_LOCK_PATH, KERNEL_LOCKDOWN_PATH, backend);
#else
    GuardStatus status = guard_sysfs_run(run_lock, KORVFW_LOCK_PATH, KERNEL_LOCKDOWN_PATH, backend);
#endif
    if (status != GuardStatus::READY) {
        guard_report(status, KORVFW_LOCK_PATH, run_lock.problem());
        return false;
    }
    port_io_install(&backend);
    controller_claim_install(&driver_claim);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    clock_install(&system_clock);
    return tool_main(argc, argv, hardware_gate);
}
