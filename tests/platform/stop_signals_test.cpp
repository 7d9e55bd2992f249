// SPDX-License-Identifier: Apache-2.0
// The process's own signal handling, with real signals sent to this test
// process: while watched, a termination signal is recorded and ends nothing;
// held, it waits; unwatched, the dispositions found are back.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <vector>

#include "platform/stop_signals.h"

namespace korvfw {
namespace {

void (*disposition(int signal))(int) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

std::vector<int> stop_list() {
    int list[128];
    const int count = stop_signal_list(list, 128);
    return std::vector<int>(list, list + count);
}

TEST(StopSignals, EverySignalThatWouldEndTheProcessIsWatchedBarTheFaultReports) {
    const std::vector<int> list = stop_list();
    std::set<int> expected = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT};
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        expected.insert(signal);
    }
    EXPECT_EQ(std::set<int>(list.begin(), list.end()), expected);
    EXPECT_EQ(list.size(), expected.size());
}

TEST(StopSignals, WatchedSignalsAreRecordedHeldOnesWaitAndUnwatchPutsBackTheDispositions) {
    ProcessStopSignals signals;
    for (int signal : stop_list()) {
        SCOPED_TRACE(signal);
        signals.watch();
        EXPECT_FALSE(signals.stop_requested());
        EXPECT_EQ(disposition(SIGPIPE), SIG_IGN);
        signals.hold(nullptr);
        raise(signal);
        EXPECT_FALSE(signals.stop_requested());  // pending until released
        signals.release();
        EXPECT_TRUE(signals.stop_requested());
        signals.unwatch();
        EXPECT_EQ(disposition(signal), SIG_DFL);
        EXPECT_EQ(disposition(SIGPIPE), SIG_DFL);
    }
    // A new run starts with no request.
    signals.watch();
    EXPECT_FALSE(signals.stop_requested());
    raise(SIGTERM);
    EXPECT_TRUE(signals.stop_requested());
    signals.unwatch();
}

TEST(StopSignals, TheTerminalStopSignalsAreIgnoredOnlyWhileHeld) {
    ProcessStopSignals signals;
    signals.watch();
    for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        EXPECT_EQ(disposition(signal), SIG_DFL);
    }
    signals.hold(nullptr);
    for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(signal);
        EXPECT_EQ(disposition(signal), SIG_IGN);
        raise(signal);  // would stop this test process
    }
    signals.release();
    EXPECT_FALSE(signals.stop_requested());
    for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        EXPECT_EQ(disposition(signal), SIG_DFL);
    }
    signals.unwatch();
}

TEST(StopSignals, NestedWatchesKeepTheHandlingUntilTheOutermostEnds) {
    ProcessStopSignals signals;
    signals.watch();
    signals.watch();
    raise(SIGINT);
    signals.unwatch();
    EXPECT_NE(disposition(SIGINT), SIG_DFL);
    EXPECT_TRUE(signals.stop_requested());
    raise(SIGINT);  // still caught
    signals.unwatch();
    EXPECT_EQ(disposition(SIGINT), SIG_DFL);
}

TEST(StopSignals, ASignalIgnoredAtTheStartStaysIgnored) {
    // As under nohup: a hang-up must not stop the run.
    signal(SIGHUP, SIG_IGN);
    ProcessStopSignals signals;
    signals.watch();
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    raise(SIGHUP);
    EXPECT_FALSE(signals.stop_requested());
    signals.unwatch();
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    signal(SIGHUP, SIG_DFL);
}

}  // namespace
}  // namespace korvfw
