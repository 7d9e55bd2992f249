// SPDX-License-Identifier: Apache-2.0
#include "sim/korvfw-pcifs/rehearsed_program.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <utility>

#include "sim/korvfw-pcifs/rehearsal_mounts.h"
#include "sim/korvfw-sim/sim_main.h"

namespace korvfw::sim {

namespace {

// The program's exit statuses that mean it never ran: the mount could not be
// confirmed (125), it could not be started (126, 127).
constexpr int NOT_CONFIRMED = 125;

volatile pid_t program_pid = 0;  // the program while it runs, for the handlers

// A signal for the run goes on to the program, which decides what it means
// (korvfw finishes the controller in hand); the file system keeps serving.
void forward_signal(int signal) {
    const int saved = errno;
    if (program_pid > 0) {
        ::kill(program_pid, signal);
    }
    errno = saved;
}

// The program has exited: the file system goes, which ends the loop.
void program_ended(int) {
    const int saved = errno;
    ::umount2(REHEARSAL_MOUNT_POINT, MNT_DETACH);
    errno = saved;
}

// Every signal that would end this process, but SIGKILL, SIGSTOP and the ones
// that report a fault of its own.
std::vector<int> run_signals() {
    std::vector<int> list = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT};
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        list.push_back(signal);
    }
    return list;
}

// The program, started once the mount is confirmed, with the signal handling
// this process was started with (an ignored signal stays ignored, as under
// nohup). It gets SIGTERM if this process dies.
pid_t start_program(const std::vector<std::string>& words,
                    const std::vector<std::pair<int, struct sigaction>>& inherited,
                    const sigset_t& inherited_mask) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    for (const auto& [signal, action] : inherited) {
        ::sigaction(signal, &action, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &inherited_mask, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
        ::_exit(NOT_CONFIRMED);
    }
    // Never the host's /sys/bus/pci: the program starts only on this file system.
    bool confirmed = false;
    for (int tries = 0; tries < 500 && !confirmed; ++tries) {
        confirmed = mounted_here(REHEARSAL_MOUNT_POINT);
        if (!confirmed) {
            ::usleep(10'000);
        }
    }
    if (!confirmed) {
        const char line[] =
            "korvfw-pcifs: the file system on /sys/bus/pci could not be "
            "confirmed; nothing was started\n";
        [[maybe_unused]] const ssize_t n = ::write(2, line, sizeof line - 1);
        ::_exit(NOT_CONFIRMED);
    }
    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    const std::string line =
        "korvfw-pcifs: " + words[0] + ": cannot start: " + std::strerror(errno) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
    ::_exit(errno == ENOENT ? 127 : 126);
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool RehearsedProgram::start(const std::vector<std::string>& words) {
    // Whatever signals reach this process or its group, the file system
    // serves until the program has exited: they go on to the program.
    std::vector<std::pair<int, struct sigaction>> inherited;
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    for (int signal : run_signals()) {
        struct sigaction before {};
        ::sigaction(signal, &forward, &before);
        inherited.emplace_back(signal, before);
    }
    struct sigaction ended {};
    ended.sa_handler = program_ended;
    sigemptyset(&ended.sa_mask);
    ended.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    struct sigaction child_before {};
    ::sigaction(SIGCHLD, &ended, &child_before);
    inherited.emplace_back(SIGCHLD, child_before);
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    start_seconds_ = steady_seconds();
    program_pid = start_program(words, inherited, mask);
    if (program_pid < 0) {
        std::cerr << "korvfw-pcifs: cannot start " << words[0] << ": " << std::strerror(errno)
                  << '\n';
        program_pid = 0;
        ::umount2(REHEARSAL_MOUNT_POINT, MNT_DETACH);
        return false;
    }
    return true;
}

int RehearsedProgram::wait() {
    int wait_status = 0;
    if (program_pid > 0) {
        // The loop also ends if the file system was unmounted from outside:
        // the program is then waited for, with its signals still forwarded.
        while (::wait4(program_pid, &wait_status, 0, &usage_) < 0 && errno == EINTR) {
        }
    }
    wall_seconds_ = steady_seconds() - start_seconds_;
    program_pid = 0;
    const int status =
        WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    if (WIFEXITED(wait_status) && status >= NOT_CONFIRMED && status <= 127) {
        return SIM_EXIT_USAGE;  // it never ran; the line is said
    }
    return status;
}

void hold_run_signals() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : run_signals()) {
        sigaddset(&held, signal);
    }
    ::sigprocmask(SIG_BLOCK, &held, nullptr);
}

}  // namespace korvfw::sim
