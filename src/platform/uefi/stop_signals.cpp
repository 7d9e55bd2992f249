// SPDX-License-Identifier: Apache-2.0
// The firmware has no signals: nothing asks a run to stop from outside, so a
// run always goes to its end.
#include "platform/stop_signals.h"

namespace korvfw {
namespace {

ProcessStopSignals no_signals;
StopSignals* installed = &no_signals;

}  // namespace

void ProcessStopSignals::watch() {}
void ProcessStopSignals::unwatch() {}
void ProcessStopSignals::hold(const char*) {}
void ProcessStopSignals::release() {}
bool ProcessStopSignals::stop_requested() {
    return false;
}

int stop_signal_list(int*, int) {
    return 0;
}

void stop_signals_install(StopSignals* signals) {
    installed = signals != nullptr ? signals : &no_signals;
}

StopSignals& stop_signals() {
    return *installed;
}

}  // namespace korvfw
