// SPDX-License-Identifier: Apache-2.0
// korvfw-qemu-server: the simulated machine of a machine file on the PCI bus
// of a QEMU guest. It starts QEMU with one proxy PCI device per simulated
// function (and the bridges that put each at its address), answers every
// configuration access of the guest from the simulated controllers, asks QEMU
// to hot-unplug a function whose removal the machine file sets, and when QEMU
// has gone writes back what the run changed, as korvfw-sim does.
//
//   korvfw-qemu-server [--chipset pc|q35] [--stats FILE] [--qmp SOCKET]
//                      [--report FILE] [--signals FIFO] MACHINE_FILE -- QEMU [ARG...]
// --chipset: the machine model the layout is made for (pc by default).
// QEMU runs in a process group of its own, so a terminal's signals reach it
// only through this program. A stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGALRM, SIGUSR1, SIGUSR2) goes on to QEMU; with --signals its name goes
// instead, one line, into FIFO (a serial port of the guest), for the guest to
// pass on to the program it runs: QEMU then ends when the guest powers off.
// --report names the guest's report (its console), read once QEMU has gone:
// its lines "KORVFW-QEMU driver 0000:BB:DD.F [NAME]" give the kernel driver
// the guest showed bound to each function at the end, which the write-back
// keeps in the machine file's `driver` keys, as korvfw-pcifs does; its line
// "KORVFW-QEMU seconds START END" the program's run, in seconds, for the
// time per configuration access of --stats.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/front/machine_run.h"
#include "sim/front/run_statistics.h"
#include "sim/korvfw-qemu-server/guest_layout.h"
#include "sim/korvfw-qemu-server/proxy_link.h"
#include "sim/korvfw-sim/sim_main.h"
#include "sim/model/machine.h"

namespace {

using namespace korvfw::sim;

constexpr const char* USAGE =
    "usage: korvfw-qemu-server [--chipset pc|q35] [--stats FILE] [--qmp SOCKET] [--report FILE] "
    "[--signals FIFO] MACHINE_FILE -- QEMU [ARG...]";

pid_t qemu_pid = -1;
int guest_signals = -1;  // the FIFO of --signals, open for writing

struct StopSignal {
    int number;
    const char* line;  // the name as the guest's kill takes it
};
constexpr StopSignal STOP_SIGNALS[] = {
    {SIGINT, "INT\n"},   {SIGTERM, "TERM\n"}, {SIGHUP, "HUP\n"},   {SIGQUIT, "QUIT\n"},
    {SIGALRM, "ALRM\n"}, {SIGUSR1, "USR1\n"}, {SIGUSR2, "USR2\n"},
};

void forward_signal(int signal) {
    const int saved = errno;
    if (guest_signals >= 0) {
        for (const StopSignal& stop : STOP_SIGNALS) {
            if (stop.number == signal) {
                [[maybe_unused]] const ssize_t n =
                    write(guest_signals, stop.line, std::strlen(stop.line));
            }
        }
    } else if (qemu_pid > 0) {
        kill(qemu_pid, signal);
    }
    errno = saved;
}

// QEMU's option syntax splits values at commas; a doubled comma stands for one.
std::string option_value(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c;
        if (c == ',') {
            out += ',';
        }
    }
    return out;
}

// The QEMU monitor (QMP) on a Unix socket that QEMU listens on.
class Monitor {
  public:
    ~Monitor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int fd() const { return fd_; }

    // Connects, retrying while QEMU starts; enters command mode.
    bool connect_to(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            return false;
        }
        path.copy(address.sun_path, path.size());
        for (int attempt = 0; attempt < 200; ++attempt) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                return send("{\"execute\":\"qmp_capabilities\"}\n");
            }
            close(fd_);
            fd_ = -1;
            usleep(50'000);
        }
        return false;
    }
    bool send(const std::string& text) {
        return fd_ >= 0 &&
               write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Reads and drops what QEMU said (greeting, answers, events).
    void drain() {
        char buffer[4096];
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got <= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

struct Link {
    int socket;
    ProxyFunction function;
    std::string id;
    bool unplug_asked = false;
};

// Takes the guest's driver bindings from its report lines, and the program's
// wall time when the report gives it.
void read_guest_report(const std::string& file, Machine& machine,
                       std::optional<double>& program_wall_s) {
    std::ifstream in(file);
    const std::string driver_line = "KORVFW-QEMU driver ";
    const std::string seconds_line = "KORVFW-QEMU seconds ";
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind(seconds_line, 0) == 0) {
            std::istringstream words(line.substr(seconds_line.size()));
            double start = 0;
            double end = 0;
            if (words >> start >> end && end >= start) {
                program_wall_s = end - start;
            }
            continue;
        }
        if (line.rfind(driver_line, 0) != 0) {
            continue;
        }
        const std::string rest = line.substr(driver_line.size());
        const std::string name = rest.substr(0, rest.find(' '));
        const std::string driver =
            rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
        for (std::size_t i = 0; i < machine.controller_count(); ++i) {
            Controller& controller = machine.controller(i);
            if (korvfw::pci_function_name(controller.location()) == name) {
                controller.set_bound_driver(driver);
            }
        }
    }
}

// The guest's port operations are QEMU's: the server sees configuration
// accesses alone, as proxy messages.
RunStatistics guest_statistics(const Machine& machine, const std::vector<Link>& links,
                               std::optional<double> program_wall_s) {
    RunStatistics stats = machine_statistics(machine, host_cpu_ms());
    stats.port_operations.reset();
    stats.config_accesses = 0;
    for (const Link& link : links) {
        stats.config_accesses += link.function.config_reads() + link.function.config_writes();
    }
    stats.shows_access_time = true;
    stats.program_wall_s = program_wall_s;
    return stats;
}

}  // namespace

int main(int argc, char** argv) {
    std::string stats_file;
    std::string qmp_path;
    std::string report_file;
    std::string signals_file;
    Chipset chipset = Chipset::PC;
    std::string machine_file;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "--stats" && i + 1 < argc) {
            stats_file = argv[++i];
        } else if (word == "--qmp" && i + 1 < argc) {
            qmp_path = argv[++i];
        } else if (word == "--chipset" && i + 1 < argc) {
            const std::string_view name = argv[++i];
            if (name != "pc" && name != "q35") {
                std::cerr << "korvfw-qemu-server: unknown chipset \"" << name << "\" (pc or q35)\n";
                return SIM_EXIT_USAGE;
            }
            chipset = name == "pc" ? Chipset::PC : Chipset::Q35;
        } else if (word == "--report" && i + 1 < argc) {
            report_file = argv[++i];
        } else if (word == "--signals" && i + 1 < argc) {
            signals_file = argv[++i];
        } else if (word == "--") {
            ++i;
            break;
        } else if (word.size() > 1 && word[0] == '-') {
            std::cerr << "korvfw-qemu-server: unknown option \"" << word << "\"\n" << USAGE << '\n';
            return SIM_EXIT_USAGE;
        } else if (machine_file.empty()) {
            machine_file = word;
        } else {
            std::cerr << "korvfw-qemu-server: " << USAGE << '\n';
            return SIM_EXIT_USAGE;
        }
    }
    if (machine_file.empty() || i >= argc) {
        std::cerr << "korvfw-qemu-server: " << USAGE << '\n';
        return SIM_EXIT_USAGE;
    }
    std::vector<std::string> qemu_args(argv + i, argv + argc);

    MachineRun run("korvfw-qemu-server");
    if (!run.load(machine_file, {}, std::cerr)) {
        return SIM_EXIT_USAGE;
    }
    Machine& machine = run.machine();
    std::vector<korvfw::PciLocation> locations;
    for (std::size_t k = 0; k < machine.controller_count(); ++k) {
        locations.push_back(machine.controller(k).location());
    }
    GuestLayout layout;
    std::string error;
    if (!guest_layout(chipset, locations, layout, error)) {
        std::cerr << "korvfw-qemu-server: " << machine_file << ": " << error << '\n';
        return SIM_EXIT_USAGE;
    }
    // What the guest binds is its own business until its report at the end:
    // meanwhile a driver shows on the device only as bus mastering and a
    // running host controller (Controller::activate).
    std::vector<std::string> start_drivers;
    for (std::size_t k = 0; k < machine.controller_count(); ++k) {
        start_drivers.push_back(machine.controller(k).bound_driver());
        machine.controller(k).set_bound_driver("");
    }

    // One socket pair per function: this end here, the other QEMU's.
    std::vector<Link> links;
    std::vector<int> qemu_ends;
    for (const GuestFunction& f : layout.functions) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            std::cerr << "korvfw-qemu-server: cannot make a socket: " << std::strerror(errno)
                      << '\n';
            return SIM_EXIT_USAGE;
        }
        fcntl(pair[0], F_SETFD, FD_CLOEXEC);
        links.push_back(
            {pair[0],
             ProxyFunction(*machine.controller_at(f.location), machine.clock(), f.multifunction),
             f.id});
        qemu_ends.push_back(pair[1]);
    }
    for (const std::string& bridge : layout.bridges) {
        qemu_args.push_back("-device");
        qemu_args.push_back(bridge);
    }
    for (std::size_t k = 0; k < layout.functions.size(); ++k) {
        qemu_args.push_back("-device");
        qemu_args.push_back(proxy_device_argument(layout, k, qemu_ends[k]));
    }
    if (!qmp_path.empty()) {
        qemu_args.push_back("-qmp");
        qemu_args.push_back("unix:" + option_value(qmp_path) + ",server=on,wait=off");
    }

    if (!signals_file.empty()) {
        // Read-write: a FIFO opened so never waits for its reader (QEMU).
        guest_signals = open(signals_file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (guest_signals < 0) {
            std::cerr << "korvfw-qemu-server: " << signals_file << ": " << std::strerror(errno)
                      << '\n';
        }
    }
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    for (const StopSignal& stop : STOP_SIGNALS) {
        struct sigaction before {};
        sigaction(stop.number, nullptr, &before);
        if (before.sa_handler != SIG_IGN) {
            sigaction(stop.number, &forward, nullptr);
        }
    }
    machine.clock().pace_with(run.wall_time_scale());
    qemu_pid = fork();
    if (qemu_pid == 0) {
        // QEMU never outlives this program: the guest serves nothing without it.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<char*> args;
        for (std::string& arg : qemu_args) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::cerr << "korvfw-qemu-server: " << args[0] << ": cannot run: " << std::strerror(errno)
                  << '\n';
        _exit(127);
    }
    for (int fd : qemu_ends) {
        close(fd);
    }
    if (qemu_pid < 0) {
        std::cerr << "korvfw-qemu-server: cannot start QEMU: " << std::strerror(errno) << '\n';
        return SIM_EXIT_USAGE;
    }
    setpgid(qemu_pid, qemu_pid);

    Monitor monitor;
    bool monitor_wanted = !qmp_path.empty();
    std::size_t open_links = links.size();
    int qemu_status = -1;
    while (open_links > 0) {
        std::vector<pollfd> fds;
        for (const Link& link : links) {
            fds.push_back({link.socket, POLLIN, 0});
        }
        const int monitor_fd = monitor.fd();
        if (monitor_fd >= 0) {
            fds.push_back({monitor_fd, POLLIN, 0});
        }
        const int ready = poll(fds.data(), fds.size(), 200);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t k = 0; k < links.size(); ++k) {
            Link& link = links[k];
            if (link.socket < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            ProxyMessage message;
            const int got = proxy_receive(link.socket, message, error);
            std::optional<std::uint64_t> reply;
            ProxyFunction::Outcome outcome = ProxyFunction::Outcome::NO_REPLY;
            if (got == 1) {
                outcome = link.function.handle(message, reply);
            }
            if (got <= 0 || outcome == ProxyFunction::Outcome::UNKNOWN) {
                if (got < 0 || outcome == ProxyFunction::Outcome::UNKNOWN) {
                    std::cerr << "korvfw-qemu-server: " << link.id << ": "
                              << (got < 0 ? error
                                          : "unknown message " + std::to_string(message.command))
                              << '\n';
                }
                close(link.socket);
                link.socket = -1;
                --open_links;
                continue;
            }
            if (outcome == ProxyFunction::Outcome::REPLY) {
                proxy_send_return(link.socket, reply);
            }
        }
        // A removal set in the machine file: QEMU takes the device away (its
        // slot, with every function of it), and the guest's kernel sees it go
        // as on a real machine.
        for (Link& link : links) {
            if (link.function.controller().removed() && !link.unplug_asked) {
                link.unplug_asked = true;
                if (monitor_wanted && monitor.fd() < 0) {
                    monitor_wanted = monitor.connect_to(qmp_path);
                }
                monitor.send("{\"execute\":\"device_del\",\"arguments\":{\"id\":\"" + link.id +
                             "\"}}\n");
            }
        }
        if (monitor_fd >= 0 && monitor.fd() == monitor_fd &&
            (fds.back().revents & (POLLIN | POLLHUP)) != 0) {
            monitor.drain();
        }
        if (qemu_status < 0) {
            int status;
            if (waitpid(qemu_pid, &status, WNOHANG) == qemu_pid) {
                qemu_status = status;
            }
        }
        if (qemu_status >= 0 && ready == 0) {
            break;  // QEMU has gone and nothing more is coming
        }
    }
    for (Link& link : links) {
        if (link.socket >= 0) {
            close(link.socket);
        }
    }
    if (qemu_status < 0) {
        waitpid(qemu_pid, &qemu_status, 0);
    }

    machine.settle();
    for (std::size_t k = 0; k < machine.controller_count(); ++k) {
        machine.controller(k).set_bound_driver(start_drivers[k]);
    }
    std::optional<double> program_wall_s;
    if (!report_file.empty()) {
        read_guest_report(report_file, machine, program_wall_s);
    }
    int status = WIFEXITED(qemu_status) ? WEXITSTATUS(qemu_status) : 1;
    if (WIFSIGNALED(qemu_status)) {
        std::cerr << "korvfw-qemu-server: QEMU was killed (signal " << WTERMSIG(qemu_status)
                  << "); the machine is written back as the guest left it\n";
    }
    if (!run.write_back(std::cerr)) {
        status = SIM_EXIT_WRITE_BACK;
    }
    if (!stats_file.empty()) {
        write_statistics_file(stats_file, guest_statistics(machine, links, program_wall_s),
                              "korvfw-qemu-server", std::cerr);
    }
    return status;
}
