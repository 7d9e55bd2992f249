// SPDX-License-Identifier: Apache-2.0
// The PciTree served as a FUSE file system: the operations, the file system
// made for a tree, and its request loop.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse.h>

#include "sim/korvfw-pcifs/pci_tree.h"

namespace korvfw::sim {

// A file system for `tree` (kept for its life), recognisable as this program's
// ("fuse.korvfw-pcifs" in /proc/self/mountinfo) before anything runs on it;
// nullptr when libfuse refuses its options or memory runs out.
fuse* make_pci_file_system(PciTree& tree);

// Serves requests until the file system is unmounted or the loop is told to
// end; libfuse's result (0, the signal that ended it, or minus an errno).
int serve(fuse* fs);

}  // namespace korvfw::sim
