// SPDX-License-Identifier: Apache-2.0
// korvfw-pcifs: serves the simulated machine of a machine file as a FUSE
// file system laid out like the kernel's /sys/bus/pci, so that the hardware
// program korvfw can be run against it unchanged (scripts/rehearse).
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/standard_descriptors.h"
#include "sim/korvfw-pcifs/pci_tree.h"
#include "sim/korvfw-sim/sim_main.h"
#include "sim/machine_file/machine_file.h"
#include "sim/machine_file/write_back.h"

namespace {

using namespace korvfw::sim;

constexpr const char* USAGE = "usage: korvfw-pcifs [--stats FILE] MACHINE_FILE MOUNTPOINT";

constexpr const char* HELP =
    "Serves the simulated machine that MACHINE_FILE describes as a FUSE file\n"
    "system laid out like /sys/bus/pci, mounted on MOUNTPOINT, until it is\n"
    "unmounted; then writes back what the run changed, as korvfw-sim does.\n"
    "korvfw-rehearse mounts it over /sys/bus/pci in a private mount namespace.\n"
    "\n"
    "  --stats FILE  after the run, write counts and times to FILE\n"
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
void sync_to_wall(void* machine) {
    static_cast<Machine*>(machine)->clock().sync_to_wall();
}

PciTree* tree = nullptr;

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
    return nullptr;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) {
    const Node node = tree->lookup(path);
    if (node.type == Node::NONE) {
        return -ENOENT;
    }
    std::memset(st, 0, sizeof *st);
    st->st_mode = node.mode;
    st->st_nlink = node.type == Node::DIRECTORY ? 2 : 1;
    st->st_size = static_cast<off_t>(node.size);
    return 0;
}

int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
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
    ops.readdir = fs_readdir;
    ops.readlink = fs_readlink;
    ops.open = fs_open;
    ops.release = fs_release;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    return ops;
}

std::uint64_t activations_under_driver(const Machine& machine) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < machine.controller_count(); ++i) {
        count += machine.controller(i).flash_activity().activations_under_driver;
    }
    return count;
}

void write_stats(const std::string& file, const Machine& machine) {
    std::ofstream out(file, std::ios::trunc);
    out << "port_operations " << machine.port_operations() << '\n'
        << "config_accesses " << machine.config_accesses() << '\n'
        << "mailbox_commands " << machine.mailbox_commands() << '\n'
        << "simulated_us " << machine.clock().now_us() << '\n'
        << "activations_under_driver " << activations_under_driver(machine) << '\n'
        << "cpu_ms " << host_cpu_ms() << '\n';
    if (!out) {
        std::cerr << "korvfw-pcifs: " << file << ": cannot write the statistics\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    korvfw::keep_standard_descriptors();  // before any file is opened
    std::string stats_file;
    std::vector<std::string> positional;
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
        } else if (word.size() > 1 && word[0] == '-' && positional.empty()) {
            std::cerr << "korvfw-pcifs: unknown option \"" << word << "\"\n" << USAGE << '\n';
            return SIM_EXIT_USAGE;
        } else {
            positional.emplace_back(word);
        }
    }
    if (positional.size() != 2) {
        std::cerr << "korvfw-pcifs: " << USAGE << '\n';
        return SIM_EXIT_USAGE;
    }
    const std::string& machine_file = positional[0];
    const std::string& mount_point = positional[1];

    // Held until the write-back is done: runs on one machine file take turns,
    // as korvfw-sim's do. The tool runs in this program's folder; its words
    // are not known here, so the image file is not among the files checked.
    MachineFileLock lock;
    MachineSetup setup;
    std::string error;
    if (!load_machine_file(machine_file, setup, error, &lock) ||
        !check_flash_files(setup, {}, ".", error)) {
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
    char program[] = "korvfw-pcifs";
    char option_flag[] = "-o";
    char options[] = "fsname=korvfw-pcifs,subtype=korvfw-pcifs";
    char* fuse_argv[] = {program, option_flag, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    const fuse_operations ops = operations();
    fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    // fuse_new may have copied the arguments to the heap; it keeps none of them.
    fuse_opt_free_args(&args);
    if (fs == nullptr) {
        std::cerr << "korvfw-pcifs: cannot start the file system\n";
        return SIM_EXIT_USAGE;
    }
    if (fuse_mount(fs, mount_point.c_str()) != 0) {
        std::cerr << "korvfw-pcifs: " << mount_point << ": cannot mount\n";
        fuse_destroy(fs);
        return SIM_EXIT_USAGE;
    }
    // SIGTERM, SIGINT and SIGHUP end the loop like an unmount does.
    fuse_set_signal_handlers(fuse_get_session(fs));
    machine.clock().pace_with(time_scale);
    const int loop = fuse_loop(fs);
    fuse_remove_signal_handlers(fuse_get_session(fs));
    fuse_unmount(fs);
    fuse_destroy(fs);
    tree = nullptr;

    // The tool has gone: what it changed goes back to the files, as after a
    // korvfw-sim run.
    machine.settle();
    // The loop gives the signal that ended it, or minus an errno on failure.
    int status = loop < 0 ? 1 : 0;
    if (!write_back(machine, machine_path, machine_text, std::cerr)) {
        status = SIM_EXIT_WRITE_BACK;
    }
    if (!stats_file.empty()) {
        write_stats(stats_file, machine);
    }
    return status;
}
