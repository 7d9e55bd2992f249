// SPDX-License-Identifier: Apache-2.0
#include "platform/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>

#include "base/note.h"

namespace korvfw {
namespace {

// Every signal that can be caught and whose default action ends the process,
// except the seven that report a fault of the process itself (SIGABRT,
// SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP): a handler that only
// records a request would return into the faulting instruction.
constexpr int FIXED_STOP_SIGNALS[] = {
    SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
    SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT,
};
constexpr int FIXED_COUNT = sizeof FIXED_STOP_SIGNALS / sizeof FIXED_STOP_SIGNALS[0];
// The real-time signals (SIGRTMIN to SIGRTMAX) end the process too; their
// range is known only at run time. 64 is the most Linux has.
constexpr int MAX_STOP_SIGNALS = FIXED_COUNT + 64;

// The terminal's stop signals, ignored while a controller's flash work runs.
constexpr int TERMINAL_STOPS[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int TERMINAL_STOP_COUNT = sizeof TERMINAL_STOPS / sizeof TERMINAL_STOPS[0];

volatile std::sig_atomic_t requested = 0;

void record_request(int) {
    requested = 1;
}

int depth = 0;
struct sigaction saved_stop[MAX_STOP_SIGNALS];
struct sigaction saved_pipe;
struct sigaction saved_terminal[TERMINAL_STOP_COUNT];
// Holds nest: the run's thread holds over all blocks that run at once, and
// each block's thread holds again over its flash work; only the outermost
// hold and release (always on the run's thread) change anything.
std::atomic<int> hold_depth{0};
sigset_t mask_before_hold;

// While the outermost hold lasts with a note to say, a thread takes the
// watched signals that arrive for the process (a signalfd; they are blocked
// everywhere) and says the note, at most once a second; release() then
// records the request as the handler would have. A signal sent to one thread
// (raise) stays pending there, and the release delivers it when it unblocks
// the signals.
class HeldNotes {
  public:
    // Starts the thread; without a descriptor or a thread nothing is said and
    // the signals wait as they would anyway.
    void start(const sigset_t& watched, const char* note) {
        taken_ = false;
        signals_fd_ = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
        end_fd_ = ::eventfd(0, EFD_CLOEXEC);
        if (signals_fd_ >= 0 && end_fd_ >= 0) {
            try {
                thread_ = std::thread([this, note] { run(note); });
                return;
            } catch (const std::system_error&) {
            }
        }
        close_descriptors();
    }

    // Ends the thread; true when it took a signal.
    bool stop() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(end_fd_, &one, sizeof one);
            thread_.join();
        }
        close_descriptors();
        return taken_;
    }

  private:
    // Takes what has arrived; at the end too, so that a signal that came just
    // before the release, while this thread waited for the processor, is said.
    void run(const char* note) {
        using Clock = std::chrono::steady_clock;
        Clock::time_point last_said{};
        bool said = false;
        for (;;) {
            pollfd ready[2] = {{signals_fd_, POLLIN, 0}, {end_fd_, POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            bool arrived = false;
            signalfd_siginfo info[8];
            while (::read(signals_fd_, info, sizeof info) > 0) {
                arrived = true;
            }
            if (arrived) {
                taken_ = true;
                const Clock::time_point now = Clock::now();
                if (!said || now - last_said >= std::chrono::seconds(1)) {
                    console_note(NOTE_STOP_REQUESTED, "%s\n", note);
                    said = true;
                    last_said = now;
                }
            }
            if (ready[1].revents != 0) {
                return;
            }
        }
    }

    void close_descriptors() {
        for (int* fd : {&signals_fd_, &end_fd_}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

    int signals_fd_ = -1;
    int end_fd_ = -1;
    std::atomic<bool> taken_{false};
    std::thread thread_;
};

HeldNotes held_notes;

ProcessStopSignals process_signals;
StopSignals* installed = &process_signals;

}  // namespace

int stop_signal_list(int* out, int capacity) {
    int count = 0;
    for (int signal : FIXED_STOP_SIGNALS) {
        if (count < capacity) {
            out[count++] = signal;
        }
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        if (count < capacity) {
            out[count++] = signal;
        }
    }
    return count;
}

namespace {

struct StopSignalList {
    int signals[MAX_STOP_SIGNALS];
    int count;
    StopSignalList() : count(stop_signal_list(signals, MAX_STOP_SIGNALS)) {}
};

const StopSignalList& stop_list() {
    static const StopSignalList list;
    return list;
}

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    const StopSignalList& list = stop_list();
    for (int i = 0; i < list.count; ++i) {
        sigaddset(&set, list.signals[i]);
    }
    return set;
}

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
    const StopSignalList& list = stop_list();
    for (int i = 0; i < list.count; ++i) {
        sigaction(list.signals[i], nullptr, &saved_stop[i]);
        if (saved_stop[i].sa_handler != SIG_IGN) {
            sigaction(list.signals[i], &catch_it, nullptr);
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
    const StopSignalList& list = stop_list();
    for (int i = 0; i < list.count; ++i) {
        sigaction(list.signals[i], &saved_stop[i], nullptr);
    }
    sigaction(SIGPIPE, &saved_pipe, nullptr);
}

void ProcessStopSignals::hold(const char* held_note) {
    if (hold_depth.fetch_add(1) > 0) {
        return;
    }
    const sigset_t set = stop_set();
    sigprocmask(SIG_BLOCK, &set, &mask_before_hold);
    // Only the signals this run records: one ignored since the start (nohup)
    // or with no run watching is left alone.
    if (held_note != nullptr && depth > 0) {
        sigset_t recorded;
        sigemptyset(&recorded);
        const StopSignalList& list = stop_list();
        for (int i = 0; i < list.count; ++i) {
            if (saved_stop[i].sa_handler != SIG_IGN) {
                sigaddset(&recorded, list.signals[i]);
            }
        }
        held_notes.start(recorded, held_note);
    }
    // A stop from the terminal (Ctrl-Z, a background read or write) would
    // freeze the controller in hand half-written until someone continues it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int i = 0; i < TERMINAL_STOP_COUNT; ++i) {
        sigaction(TERMINAL_STOPS[i], &ignore, &saved_terminal[i]);
    }
}

void ProcessStopSignals::release() {
    int depth_now = hold_depth.load();
    do {
        if (depth_now == 0) {
            return;
        }
    } while (!hold_depth.compare_exchange_weak(depth_now, depth_now - 1));
    if (depth_now > 1) {
        return;
    }
    for (int i = 0; i < TERMINAL_STOP_COUNT; ++i) {
        sigaction(TERMINAL_STOPS[i], &saved_terminal[i], nullptr);
    }
    if (held_notes.stop()) {
        requested = 1;  // what the handler does with the signal taken
    }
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
