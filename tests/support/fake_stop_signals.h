// SPDX-License-Identifier: Apache-2.0
// Termination signals in memory, for tests of the loops that honour them.
#pragma once

#include "platform/stop_signals.h"

namespace korvfw::test {

// Installed for the life of the object. arrive() is a signal coming in now: it
// waits while held, as the process's own handling makes it.
class FakeStopSignals : public StopSignals {
  public:
    FakeStopSignals() { stop_signals_install(this); }
    ~FakeStopSignals() override { stop_signals_install(nullptr); }

    void watch() override {
        if (watching++ == 0) {
            requested = false;
        }
    }
    void unwatch() override { --watching; }
    void hold() override {
        held = true;
        ++holds;
    }
    void release() override {
        held = false;
        if (pending) {
            pending = false;
            requested = true;
        }
    }
    bool stop_requested() override { return requested; }

    void arrive() {
        arrived_held = held;
        (held ? pending : requested) = true;
    }

    int watching = 0;
    bool held = false;
    bool pending = false;
    bool requested = false;
    bool arrived_held = false;
    int holds = 0;
};

}  // namespace korvfw::test
