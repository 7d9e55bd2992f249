// SPDX-License-Identifier: Apache-2.0
// Requests to end the run from outside the process: every signal that can be
// caught and would end the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM,
// SIGUSR1, the real-time signals, ...; not the ones that report a fault of the
// process itself). They never end the process where it stands; the operations
// ask stop_requested() at the points where stopping leaves every controller
// whole.
#pragma once

namespace korvfw {

class StopSignals {
  public:
    virtual ~StopSignals() = default;
    // From now on the termination signals only record a request, and SIGPIPE is
    // ignored (a closed output then fails a write instead of ending the run).
    // A signal that was ignored when the run started (nohup) stays ignored.
    // Calls nest; the outermost one clears any earlier request.
    virtual void watch() = 0;
    // Ends the matching watch(); the outermost one puts back what was there.
    virtual void unwatch() = 0;
    // Between hold() and release() a termination signal waits; it is recorded
    // when released. The terminal's stop signals (SIGTSTP, SIGTTIN, SIGTTOU)
    // are ignored in between. Calls nest: only the outermost pair, made on the
    // run's thread, changes anything; threads started while it holds inherit
    // the hold and may hold and release inside it. held_note (a line without
    // its line end, or nullptr for none) is what the outermost hold says as a
    // note as soon as a watched signal arrives while held, so that the person
    // who sent it learns what happens next; at most once a second.
    virtual void hold(const char* held_note) = 0;
    virtual void release() = 0;
    // True once a termination signal has arrived since the outermost watch().
    virtual bool stop_requested() = 0;
};

// The process's own signal handling.
class ProcessStopSignals : public StopSignals {
  public:
    void watch() override;
    void unwatch() override;
    void hold(const char* held_note) override;
    void release() override;
    bool stop_requested() override;
};

// The termination signals, in a fixed order: up to `capacity` of them are
// stored at `out`; returns how many there are.
int stop_signal_list(int* out, int capacity);

// Installs the handling for the run; nullptr goes back to the process's own.
void stop_signals_install(StopSignals* signals);
StopSignals& stop_signals();

// Holds the signals for the life of the object.
class HeldStopSignals {
  public:
    explicit HeldStopSignals(const char* held_note) { stop_signals().hold(held_note); }
    ~HeldStopSignals() { stop_signals().release(); }
    HeldStopSignals(const HeldStopSignals&) = delete;
    HeldStopSignals& operator=(const HeldStopSignals&) = delete;
};

}  // namespace korvfw
