// SPDX-License-Identifier: Apache-2.0
// Termination signals in memory, for tests of the loops that honour them.
// Holds nest as the process's own do; the calls may come from block threads.
#pragma once

#include <mutex>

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
    void hold(const char* note) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (depth_ == 0) {
            held_note = note;
        }
        held = true;
        ++depth_;
        ++holds;
    }
    void release() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (depth_ == 0 || --depth_ > 0) {
            return;
        }
        held = false;
        if (pending) {
            pending = false;
            requested = true;
        }
    }
    bool stop_requested() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return requested;
    }

    void arrive() {
        std::lock_guard<std::mutex> lock(mutex_);
        arrived_held = held;
        (held ? pending : requested) = true;
    }

    int watching = 0;
    bool held = false;
    bool pending = false;
    bool requested = false;
    bool arrived_held = false;
    int holds = 0;
    const char* held_note = nullptr;  // the outermost hold's

  private:
    std::mutex mutex_;
    int depth_ = 0;
};

}  // namespace korvfw::test
