// SPDX-License-Identifier: Apache-2.0
// korvfw-pcifs: serves the simulated machine of a machine file as a FUSE
// file system laid out like the kernel's /sys/bus/pci, so that the hardware
// program korvfw can be run against it unchanged (scripts/rehearse).
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/claim_record.h"
#include "platform/standard_descriptors.h"
#include "sim/korvfw-pcifs/pci_tree.h"
#include "sim/korvfw-pcifs/rehearsal_log.h"
#include "sim/korvfw-sim/sim_main.h"
#include "sim/machine_file/machine_file.h"
#include "sim/machine_file/write_back.h"

namespace {

using namespace korvfw::sim;

constexpr const char* USAGE =
    "usage: korvfw-pcifs [--stats FILE] MACHINE_FILE MOUNTPOINT\n"
    "       korvfw-pcifs --rehearse [--stats FILE] MACHINE_FILE -- PROGRAM [WORD...]";

// Where the rehearsal mounts the machine, in its private mount namespace.
constexpr const char* REHEARSAL_MOUNT_POINT = "/sys/bus/pci";
constexpr long FUSE_SUPER_MAGIC = 0x65735546;
// The program's exit statuses that mean it never ran: the mount could not be
// confirmed (125), it could not be started (126, 127).
constexpr int NOT_CONFIRMED = 125;

constexpr const char* HELP =
    "Serves the simulated machine that MACHINE_FILE describes as a FUSE file\n"
    "system laid out like /sys/bus/pci, mounted on MOUNTPOINT, until it is\n"
    "unmounted; then writes back what the run changed, as korvfw-sim does.\n"
    "With --rehearse (as korvfw-rehearse runs it, in the private mount namespace\n"
    "it made), mounts over /sys/bus/pci, runs PROGRAM with its WORDs there,\n"
    "serves until it has exited, writes back and exits with its status.\n"
    "The program's system log goes to a socket of this program (/dev/log in the\n"
    "namespace), and --stats lists its records.\n"
    "\n"
    "  --stats FILE  after the run, write counts and times to FILE\n"
    "  --rehearse    run PROGRAM against the machine, as described above\n"
    "  -h, --help    print this text and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Exit status: 0 when the file system ran and the machine was written back;\n"
    "1 when the file system's loop failed; 2 when the command line or the\n"
    "machine file is unusable, the file system cannot be mounted, or the\n"
    "write-back failed. See korvfw-pcifs(8).\n";

// The machine's time follows the wall clock: before every access, simulated
// time catches up with (wall time since the mount) / time_scale, so a
// modelled 1 s erase ends after time_scale seconds of real time while the tool
// waits on its own, real clock. A machine file without a time_scale (or with
// 0, which only a tool running on the simulated clock can use) runs at 1.
// Above a scale of about 3 the accesses themselves would carry simulated time
// ahead of the wall clock (each costs more simulated time than the wall time
// it takes, times the scale); that lead is slept off, so the promised
// t x time_scale of wall time holds at every scale.
// The machine has one clock for all its functions, and this runs under the
// tree's lock: an erase on one controller ends after its time x time_scale
// of wall time whatever the others do meanwhile, and a lead slept off here is
// one that every worker thread would have to sleep off before its access.
void sync_to_wall(void* machine) {
    static_cast<Machine*>(machine)->clock().follow_wall();
}

PciTree* tree = nullptr;

// Requests are served on several threads (libfuse's worker pool), so that a
// program whose threads work on different functions at once is answered at
// once; the tree keeps the machine under its own lock. A request's work is
// mostly the kernel's hand-over, so more workers than processors would only
// add task switches.
int serve(fuse* fs) {
    fuse_loop_config* config = fuse_loop_cfg_create();
    if (config == nullptr) {
        return fuse_loop(fs);
    }
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    fuse_loop_cfg_set_max_threads(config, workers);
    fuse_loop_cfg_set_idle_threads(config, workers);
    const int result = fuse_loop_mt(fs, config);
    fuse_loop_cfg_destroy(config);
    return result;
}

const Node* open_node(fuse_file_info* fi) {
    return reinterpret_cast<const Node*>(static_cast<std::uintptr_t>(fi->fh));
}

void* fs_init(fuse_conn_info*, fuse_config* config) {
    // Nothing may be cached: a function that goes must go at once, and every
    // read of config must reach the function.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    config->kernel_cache = 0;
    // read, write and release go by the open file alone: libfuse need not
    // build the path of every access.
    config->nullpath_ok = 1;
    return nullptr;
}

// With nullpath_ok, an open file is stated by its node, without a path.
int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (path == nullptr && (fi == nullptr || fi->fh == 0)) {
        return -ENOENT;
    }
    const Node node = path != nullptr ? tree->lookup(path) : *open_node(fi);
    if (node.type == Node::NONE) {
        return -ENOENT;
    }
    std::memset(st, 0, sizeof *st);
    st->st_mode = node.mode;
    st->st_nlink = node.type == Node::DIRECTORY ? 2 : 1;
    st->st_size = static_cast<off_t>(node.size);
    return 0;
}

// A folder keeps its path while it is open: with nullpath_ok, readdir is
// given none.
int fs_opendir(const char* path, fuse_file_info* fi) {
    if (tree->lookup(path).type != Node::DIRECTORY) {
        return -ENOTDIR;
    }
    fi->fh = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(new std::string(path)));
    return 0;
}

int fs_releasedir(const char*, fuse_file_info* fi) {
    delete reinterpret_cast<std::string*>(static_cast<std::uintptr_t>(fi->fh));
    return 0;
}

int fs_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
    const std::string& path =
        *reinterpret_cast<const std::string*>(static_cast<std::uintptr_t>(fi->fh));
    if (tree->lookup(path).type != Node::DIRECTORY) {
        return -ENOTDIR;
    }
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string& name : tree->list(path)) {
        fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

// A function's driver link, as the kernel's: ../../drivers/NAME.
int fs_readlink(const char* path, char* out, size_t size) {
    const Node node = tree->lookup(path);
    if (node.type != Node::LINK) {
        return node.type == Node::NONE ? -ENOENT : -EINVAL;
    }
    if (size == 0) {
        return -EINVAL;
    }
    const std::size_t count = std::min(node.target.size(), size - 1);
    node.target.copy(out, count);
    out[count] = '\0';
    return 0;
}

// The node is kept with the open file: a removed function's open config
// still answers, with ENODEV.
int fs_open(const char* path, fuse_file_info* fi) {
    const Node node = tree->lookup(path);
    if (node.type != Node::FILE) {
        return node.type == Node::NONE ? -ENOENT : -EISDIR;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY && (node.mode & 0200) == 0) {
        return -EACCES;
    }
    fi->fh = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(new Node(node)));
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int fs_release(const char*, fuse_file_info* fi) {
    delete open_node(fi);
    return 0;
}

int fs_read(const char*, char* out, size_t size, off_t offset, fuse_file_info* fi) {
    if (offset < 0) {
        return -EINVAL;
    }
    return static_cast<int>(tree->read(*open_node(fi), reinterpret_cast<std::uint8_t*>(out), size,
                                       static_cast<std::uint64_t>(offset)));
}

int fs_write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
    if (offset < 0) {
        return -EINVAL;
    }
    return static_cast<int>(tree->write(*open_node(fi), reinterpret_cast<const std::uint8_t*>(data),
                                        size, static_cast<std::uint64_t>(offset)));
}

// The kernel opens sysfs files with O_TRUNC ignored; so does this tree.
int fs_truncate(const char*, off_t, fuse_file_info*) {
    return 0;
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.opendir = fs_opendir;
    ops.readdir = fs_readdir;
    ops.releasedir = fs_releasedir;
    ops.readlink = fs_readlink;
    ops.open = fs_open;
    ops.release = fs_release;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    return ops;
}

// `more`: further lines, written after the machine's own.
bool write_stats(const std::string& file, const Machine& machine, const std::string& more) {
    errno = 0;
    std::ofstream out(file, std::ios::trunc);
    out << "port_operations " << machine.port_operations() << '\n'
        << "config_accesses " << machine.config_accesses() << '\n'
        << "mailbox_commands " << machine.mailbox_commands() << '\n'
        << "simulated_us " << machine.clock().now_us() << '\n'
        << "activations_under_driver " << machine.activations_under_driver() << '\n'
        << "flash_writes_while_running " << machine.flash_writes_while_running() << '\n'
        << "cpu_ms " << host_cpu_ms() << '\n'
        << more;
    out.close();
    if (!out) {
        std::cerr << "korvfw-pcifs: " << file << ": cannot write the statistics: "
                  << (errno != 0 ? std::strerror(errno) : "write failed") << '\n';
        return false;
    }
    return true;
}

// --- The rehearsal: the file system serves one program, in a private mount namespace ---

// The mount namespace a process is in, as the kernel names it ("mnt:[N]").
std::string mount_namespace(const std::string& pid) {
    char target[64] = {};
    const ssize_t got = ::readlink(("/proc/" + pid + "/ns/mnt").c_str(), target, sizeof target - 1);
    return got > 0 ? std::string(target, static_cast<std::size_t>(got)) : std::string();
}

// A namespace of its own, not its parent's, in which no mount is shared with
// another namespace: what `unshare --mount --propagation private` makes.
// Nothing mounted here can then reach the host. Empty when so, else why not.
std::string private_namespace_problem() {
    const std::string own = mount_namespace("self");
    const std::string parent = mount_namespace(std::to_string(::getppid()));
    if (own.empty() || parent.empty()) {
        return "cannot read the mount namespaces";
    }
    if (own == parent) {
        return "it runs in its parent's mount namespace";
    }
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // The optional fields, between the sixth field and " - ".
        const std::size_t end = line.find(" - ");
        if (line.substr(0, end).find(" shared:") != std::string::npos) {
            return "its mounts are shared with other namespaces";
        }
    }
    return "";
}

// The top-most mount on `point` is this file system, seen both ways: its type
// in the mount table, and FUSE's magic number from the file system itself.
bool mounted_here(const char* point) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line, type;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string id, parent, device, root, at, word;
        words >> id >> parent >> device >> root >> at;
        if (at != point) {
            continue;
        }
        while (words >> word && word != "-") {
        }
        words >> type;
    }
    struct statfs info {};
    return type == "fuse.korvfw-pcifs" && ::statfs(point, &info) == 0 &&
           static_cast<long>(info.f_type) == FUSE_SUPER_MAGIC;
}

volatile pid_t program_pid = 0;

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

// korvfw records each claim in CLAIM_RECORDS_PATH for its next run to
// finish what a killed run left. A rehearsed run's records describe the
// simulated functions: a folder of this namespace's own (an empty tmpfs) is
// mounted there, so that they never reach the host, where a run would take
// them for real functions; they end with the rehearsal. The folder is made
// first where the host has none, as korvfw makes it. Empty when done.
std::string private_claim_records() {
    if (::mkdir(korvfw::CLAIM_RECORDS_PATH, 0700) != 0 && errno != EEXIST) {
        return std::strerror(errno);
    }
    if (::mount("korvfw-rehearsal", korvfw::CLAIM_RECORDS_PATH, "tmpfs",
                MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700,size=1m") != 0) {
        return std::strerror(errno);
    }
    return {};
}

// Why the file system cannot be set up at `mount_point`, found before libfuse
// tries (it says little); empty when nothing is seen to be wrong.
std::string mount_problem(const std::string& mount_point) {
    struct stat info {};
    if (::stat(mount_point.c_str(), &info) != 0) {
        return mount_point + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return mount_point + ": not a folder";
    }
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::string("/dev/fuse: ") + std::strerror(errno);
    }
    ::close(fd);
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    korvfw::keep_standard_descriptors();  // before any file is opened
    std::string stats_file;
    bool rehearsal = false;
    std::vector<std::string> positional;
    std::vector<std::string> program;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if ((word == "-h" || word == "--help") && positional.empty()) {
            std::cout << USAGE << '\n' << HELP;
            return 0;
        }
        if (word == "--version" && positional.empty()) {
            std::cout << "korvfw-pcifs " << KORVFW_VERSION << '\n';
            return 0;
        }
        if (word == "--stats" && i + 1 < argc && positional.empty()) {
            stats_file = argv[++i];
        } else if (word == "--rehearse" && positional.empty()) {
            rehearsal = true;
        } else if (word == "--" && rehearsal && positional.size() == 1) {
            program.assign(argv + i + 1, argv + argc);
            break;
        } else if (word.size() > 1 && word[0] == '-' && positional.empty()) {
            std::cerr << "korvfw-pcifs: unknown option \"" << word << "\"\n" << USAGE << '\n';
            return SIM_EXIT_USAGE;
        } else {
            positional.emplace_back(word);
        }
    }
    if (rehearsal ? positional.size() != 1 || program.empty() : positional.size() != 2) {
        std::cerr << "korvfw-pcifs: " << USAGE << '\n';
        return SIM_EXIT_USAGE;
    }
    const std::string& machine_file = positional[0];
    const std::string mount_point = rehearsal ? REHEARSAL_MOUNT_POINT : positional[1];

    if (rehearsal) {
        const std::string problem = private_namespace_problem();
        if (!problem.empty()) {
            std::cerr << "korvfw-pcifs: --rehearse runs only in a private mount namespace made "
                         "for it (scripts/rehearse makes one); here "
                      << problem << '\n';
            return SIM_EXIT_USAGE;
        }
        // If whoever started the rehearsal dies, it ends as if told to stop.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const std::string records_problem = private_claim_records();
        if (!records_problem.empty()) {
            std::cerr << "korvfw-pcifs: cannot keep the rehearsal's claim records from the host: "
                      << korvfw::CLAIM_RECORDS_PATH << ": " << records_problem << '\n';
            return SIM_EXIT_USAGE;
        }
    }

    // Held until the write-back is done: runs on one machine file take turns,
    // as korvfw-sim's do. The tool runs in this program's folder; its words
    // are known only in a rehearsal.
    MachineFileLock lock;
    lock.waiting_note = "korvfw-pcifs: " + machine_file +
                        ": waiting for another run on this machine file to finish\n";
    MachineSetup setup;
    std::string error;
    const std::vector<std::string> words =
        program.empty() ? program : std::vector<std::string>(program.begin() + 1, program.end());
    if (!load_machine_file(machine_file, setup, error, &lock) ||
        !check_flash_files(setup, words, ".", error)) {
        std::cerr << "korvfw-pcifs: " << machine_file << ": " << error << '\n';
        return SIM_EXIT_USAGE;
    }
    const std::filesystem::path machine_path = setup.path;
    const std::string machine_text = std::move(setup.text);
    const double time_scale = setup.time_scale > 0 ? setup.time_scale : 1.0;
    Machine machine;
    build_machine(std::move(setup), machine);
    PciTree pci_tree(machine);
    tree = &pci_tree;
    pci_tree.set_before_access(&sync_to_wall, &machine);

    // fsname and subtype let a mount be recognised as this file system
    // ("fuse.korvfw-pcifs" in /proc/self/mountinfo) before anything runs on it.
    char program_name[] = "korvfw-pcifs";
    char option_flag[] = "-o";
    char options[] = "fsname=korvfw-pcifs,subtype=korvfw-pcifs";
    char* fuse_argv[] = {program_name, option_flag, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    const fuse_operations ops = operations();
    const std::string problem = mount_problem(mount_point);
    fuse* fs = problem.empty() ? fuse_new(&args, &ops, sizeof ops, nullptr) : nullptr;
    // fuse_new may have copied the arguments to the heap; it keeps none of them.
    fuse_opt_free_args(&args);
    if (fs == nullptr) {
        std::cerr << "korvfw-pcifs: cannot start the file system: "
                  << (problem.empty() ? "libfuse refused its options, or memory ran out" : problem)
                  << '\n';
        return SIM_EXIT_USAGE;
    }
    if (fuse_mount(fs, mount_point.c_str()) != 0) {
        std::cerr << "korvfw-pcifs: " << mount_point
                  << ": cannot mount: the kernel refused the FUSE mount (libfuse's line above "
                     "says why)\n";
        fuse_destroy(fs);
        return SIM_EXIT_USAGE;
    }

    // The program's system-log records stay in the rehearsal.
    RehearsalLog rehearsal_log;
    if (rehearsal && !rehearsal_log.start(error)) {
        std::cerr << "korvfw-pcifs: cannot keep the system log inside the rehearsal: " << error
                  << "; nothing was started\n";
        fuse_unmount(fs);
        fuse_destroy(fs);
        return SIM_EXIT_USAGE;
    }
    int program_status = 0;
    double program_wall_s = 0;
    rusage program_usage{};
    machine.clock().pace_with(time_scale);
    int loop;
    if (!rehearsal) {
        // SIGTERM, SIGINT and SIGHUP end the loop like an unmount does.
        fuse_set_signal_handlers(fuse_get_session(fs));
        loop = serve(fs);
        fuse_remove_signal_handlers(fuse_get_session(fs));
    } else {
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
        const auto started = std::chrono::steady_clock::now();
        program_pid = start_program(program, inherited, mask);
        rehearsal_log.receive_in_background();
        if (program_pid < 0) {
            std::cerr << "korvfw-pcifs: cannot start " << program[0] << ": " << std::strerror(errno)
                      << '\n';
            program_pid = 0;
            ::umount2(REHEARSAL_MOUNT_POINT, MNT_DETACH);
        }
        loop = serve(fs);
        int wait_status = 0;
        if (program_pid > 0) {
            // The loop also ends if the file system was unmounted from outside:
            // the program is then waited for, with its signals still forwarded.
            while (::wait4(program_pid, &wait_status, 0, &program_usage) < 0 && errno == EINTR) {
            }
        }
        program_wall_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        program_pid = 0;
        program_status =
            WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        if (WIFEXITED(wait_status) && program_status >= NOT_CONFIRMED && program_status <= 127) {
            program_status = SIM_EXIT_USAGE;  // it never ran; the line is said
        }
    }
    fuse_unmount(fs);
    fuse_destroy(fs);
    tree = nullptr;

    // The tool has gone: what it changed goes back to the files, as after a
    // korvfw-sim run.
    machine.settle();
    // The write-back is done whole: every signal that would end the process
    // waits from here to the exit, where it is dropped.
    sigset_t held;
    sigemptyset(&held);
    for (int signal : run_signals()) {
        sigaddset(&held, signal);
    }
    ::sigprocmask(SIG_BLOCK, &held, nullptr);
    // The loop gives the signal that ended it, or minus an errno on failure.
    int status = rehearsal ? program_status : (loop < 0 ? 1 : 0);
    if (!write_back(machine, machine_path, machine_text, std::cerr, "korvfw-pcifs")) {
        status = SIM_EXIT_WRITE_BACK;
    }
    if (!stats_file.empty()) {
        // In a rehearsal: the program's wall and CPU time (user, system) in
        // seconds, and its system-log records, one a line.
        std::string more;
        if (rehearsal) {
            char line[128];
            std::snprintf(line, sizeof line,
                          "program_wall_s %.3f\nprogram_user_s %.3f\nprogram_system_s %.3f\n",
                          program_wall_s,
                          static_cast<double>(program_usage.ru_utime.tv_sec) +
                              static_cast<double>(program_usage.ru_utime.tv_usec) / 1e6,
                          static_cast<double>(program_usage.ru_stime.tv_sec) +
                              static_cast<double>(program_usage.ru_stime.tv_usec) / 1e6);
            more = line;
            for (const LogRecord& record : rehearsal_log.finish()) {
                more += "system_log " + record.level + " " + record.text + "\n";
            }
        }
        if (!write_stats(stats_file, machine, more)) {
            status = SIM_EXIT_USAGE;
        }
    }
    return status;
}
