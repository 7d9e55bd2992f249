// SPDX-License-Identifier: Apache-2.0
// Who has a device file open, read from the processes' descriptor tables
// (<proc>/PID/fd), without changing anything.
#pragma once

#include <string>
#include <vector>

#include "platform/linux/kernel_paths.h"

namespace korvfw {

// A process that has one of the files asked about open.
struct OpenedBy {
    std::string pid;
    std::string name;  // its command name (<proc>/PID/comm)
    std::string file;  // the first of the files it was found holding
};

// The processes in <proc> (its numeric folders), by number.
std::vector<std::string> process_ids(const std::string& proc);

// "process PID (NAME)"
std::string process_text(const OpenedBy& process);

// Each process with a descriptor whose link names one of files, once, by
// number; processes whose descriptors cannot be read are passed over.
std::vector<OpenedBy> processes_holding(const std::string& proc,
                                        const std::vector<std::string>& files);

// The processes that hold a function given to user space (vfio-pci, uio): who
// has its device files open, as "process PID (NAME)" joined by ", "; empty
// when nobody has.
std::string user_space_holders(const KernelPaths& paths, const std::string& function_name);

}  // namespace korvfw
