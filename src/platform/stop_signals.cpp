// SPDX-License-Identifier: Apache-2.0
#include "platform/stop_signals.h"

#include <signal.h>

#include <csignal>

namespace korvfw {
namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int STOP_SIGNAL_COUNT = sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0];

volatile std::sig_atomic_t requested = 0;

void record_request(int) {
    requested = 1;
}

int depth = 0;
struct sigaction saved_stop[STOP_SIGNAL_COUNT];
struct sigaction saved_pipe;
bool holding = false;
sigset_t mask_before_hold;

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : STOP_SIGNALS) {
        sigaddset(&set, signal);
    }
    return set;
}

ProcessStopSignals process_signals;
StopSignals* installed = &process_signals;

}  // namespace

void ProcessStopSignals::watch() {
    if (depth++ > 0) {
        return;
    }
    requested = 0;
    struct sigaction catch_it {};
    catch_it.sa_handler = record_request;
    catch_it.sa_mask = stop_set();
    catch_it.sa_flags = SA_RESTART;  // an interrupted read or write carries on
    for (int i = 0; i < STOP_SIGNAL_COUNT; ++i) {
        sigaction(STOP_SIGNALS[i], nullptr, &saved_stop[i]);
        if (saved_stop[i].sa_handler != SIG_IGN) {
            sigaction(STOP_SIGNALS[i], &catch_it, nullptr);
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_pipe);
}

void ProcessStopSignals::unwatch() {
    if (depth == 0 || --depth > 0) {
        return;
    }
    for (int i = 0; i < STOP_SIGNAL_COUNT; ++i) {
        sigaction(STOP_SIGNALS[i], &saved_stop[i], nullptr);
    }
    sigaction(SIGPIPE, &saved_pipe, nullptr);
}

void ProcessStopSignals::hold() {
    if (holding) {
        return;
    }
    const sigset_t set = stop_set();
    sigprocmask(SIG_BLOCK, &set, &mask_before_hold);
    holding = true;
}

void ProcessStopSignals::release() {
    if (!holding) {
        return;
    }
    holding = false;
    // A signal that came while held is delivered here and recorded.
    sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

bool ProcessStopSignals::stop_requested() {
    return requested != 0;
}

void stop_signals_install(StopSignals* signals) {
    installed = signals != nullptr ? signals : &process_signals;
}

StopSignals& stop_signals() {
    return *installed;
}

}  // namespace korvfw
