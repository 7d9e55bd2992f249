// SPDX-License-Identifier: Apache-2.0
#include "sim/korvfw-pcifs/pci_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace korvfw::sim {

namespace {

PciTree* tree() {
    return static_cast<PciTree*>(fuse_get_context()->private_data);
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
    // What fuse_new was given becomes every request's private_data.
    return fuse_get_context()->private_data;
}

// With nullpath_ok, an open file is stated by its node, without a path.
int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (path == nullptr && (fi == nullptr || fi->fh == 0)) {
        return -ENOENT;
    }
    const Node node = path != nullptr ? tree()->lookup(path) : *open_node(fi);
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
    if (tree()->lookup(path).type != Node::DIRECTORY) {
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
    if (tree()->lookup(path).type != Node::DIRECTORY) {
        return -ENOTDIR;
    }
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string& name : tree()->list(path)) {
        fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

// A function's driver link, as the kernel's: ../../drivers/NAME.
int fs_readlink(const char* path, char* out, size_t size) {
    const Node node = tree()->lookup(path);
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
    const Node node = tree()->lookup(path);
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
    return static_cast<int>(tree()->read(*open_node(fi), reinterpret_cast<std::uint8_t*>(out), size,
                                         static_cast<std::uint64_t>(offset)));
}

int fs_write(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
    if (offset < 0) {
        return -EINVAL;
    }
    return static_cast<int>(tree()->write(*open_node(fi),
                                          reinterpret_cast<const std::uint8_t*>(data), size,
                                          static_cast<std::uint64_t>(offset)));
}

// The kernel opens sysfs files with O_TRUNC ignored; so does this tree.
int fs_truncate(const char*, off_t, fuse_file_info*) {
    return 0;
}

fuse_operations pci_tree_operations() {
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

}  // namespace

fuse* make_pci_file_system(PciTree& tree) {
    char program_name[] = "korvfw-pcifs";
    char option_flag[] = "-o";
    char options[] = "fsname=korvfw-pcifs,subtype=korvfw-pcifs";
    char* fuse_argv[] = {program_name, option_flag, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    const fuse_operations ops = pci_tree_operations();
    fuse* fs = fuse_new(&args, &ops, sizeof ops, &tree);
    // fuse_new may have copied the arguments to the heap; it keeps none of them.
    fuse_opt_free_args(&args);
    return fs;
}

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

}  // namespace korvfw::sim
