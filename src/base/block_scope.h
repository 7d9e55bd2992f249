// SPDX-License-Identifier: Apache-2.0
// The block in hand: what belongs to the one controller whose block the
// calling thread runs. The console, the notes, the progress line, the run
// record, the current controller and the port refusal record each keep their
// part of it here, so that a block's thread sees only its own.
#pragma once

#include <atomic>

#include "base/console.h"
#include "base/progress.h"
#include "base/types.h"

namespace korvfw {

// The scope lives in base, below pci and platform, and holds their parts in
// base's types: the current controller as a pointer into the controller table
// (a PciLocation) and the refusal as a PortRefusal; each layer reads and
// writes only its own part.
struct BlockScope {
    // Where console_print writes; nullptr: the installed sink (console_set_sink).
    ConsoleSink* console = nullptr;
    // Where console_note writes; nullptr: the installed note sink (note_set_sink).
    ConsoleSink* notes = nullptr;
    // The block's table position, from 0: its controller in the run record; -1: none.
    int index = -1;
    // The block written live (OrderedBlockOutput::live_block): the progress
    // line shows only while it equals index. nullptr: the line always shows.
    const std::atomic<int>* live_block = nullptr;
    // The current controller, an entry of the controller table
    // (select_controller); nullptr: none.
    const PciLocation* controller = nullptr;
    // The first configuration access refused since the last
    // PortIo::clear_refusal (platform/port_io.h).
    bool refused = false;
    PortRefusal refusal;
    // This scope's progress line (base/progress.h).
    progress_detail::OwnLine progress_line;
};

// The calling thread's scope: the block in hand (BlockInHand) or, outside any
// block, the thread's own, which lasts as long as the thread.
BlockScope& block_scope();

// While alive, scope is the block in hand on the calling thread; the one
// before is put back on destruction.
class BlockInHand {
  public:
    explicit BlockInHand(BlockScope& scope);
    ~BlockInHand();
    BlockInHand(const BlockInHand&) = delete;
    BlockInHand& operator=(const BlockInHand&) = delete;

  private:
    BlockScope* previous_;
};

}  // namespace korvfw
