// SPDX-License-Identifier: Apache-2.0
// korvfw: the tool on a Linux machine with Korvel controllers.
#include <optional>

#include "base/run_record.h"
#include "cli/entry.h"
#include "platform/clock.h"
#include "platform/controller_claim.h"
#include "platform/linux/driver_claim.h"
#include "platform/linux/run_guard.h"
#include "platform/linux/syslog_log.h"
#include "platform/port_io.h"
#include "platform/standard_descriptors.h"
#include "platform/system_log.h"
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
// What each update did, for whoever looks at the machine later.
SyslogLog system_log;
// Made in main, once the standard descriptors are safe: the configuration
// files backend opens the list of present functions when it is made.
#if KORVFW_RAW_PORTS
std::optional<RawPorts> backend;
#else
std::optional<SysfsConfigPorts> backend;
#endif

// Until this gate passes, the empty bus stays installed: nothing reaches the
// hardware before the run holds the lock and its rights are known.
bool hardware_gate() {
#if KORVFW_RAW_PORTS
    GuardStatus status = guard_raw_run(run_lock, KORVFW_LOCK_PATH, KERNEL_LOCKDOWN_PATH, *backend);
#else
    GuardStatus status =
        guard_sysfs_run(run_lock, KORVFW_LOCK_PATH, KERNEL_LOCKDOWN_PATH, *backend);
#endif
    if (status != GuardStatus::READY) {
        guard_report(status, KORVFW_LOCK_PATH, run_lock.problem());
        return false;
    }
    port_io_install(&*backend);
    controller_claim_install(&driver_claim);
    system_log_install(&system_log);
    // Under the run lock no other run is under way: a claim recorded and
    // not released was a killed run's, whatever this run is asked to do.
    driver_claim.mend_cut_short_runs();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any file is opened: a closed standard output must not become the
    // run lock, nor anything else the run opens.
    keep_standard_descriptors();
    backend.emplace();  // takes the list of present functions once, at start
    clock_install(&system_clock);
    run_record_program("korvfw", KORVFW_VERSION);
    return tool_main(argc, argv, hardware_gate);
}
