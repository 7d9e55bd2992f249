// SPDX-License-Identifier: Apache-2.0
// Hooks through which the platform learns of the threads that carry
// controllers' blocks at once. The host needs none; the simulated machine
// gives each block its own time line, as real controllers keep their own time.
#pragma once

namespace korvfw {

class BlockThreadHooks {
  public:
    virtual ~BlockThreadHooks() = default;
    // On the run's thread, before the first of `count` block threads starts.
    virtual void blocks_starting(int count) = 0;
    // The first and the last thing block thread `index` (0 to count - 1) does.
    virtual void block_entered(int index) = 0;
    virtual void block_left(int index) = 0;
    // On the run's thread after blocks_starting, before any block thread
    // starts: block index (above previous) runs on previous's thread right
    // after it (the functions of one device), so its time starts where
    // previous's ends.
    virtual void block_follows(int index, int previous) = 0;
    // On the run's thread, once every block thread has ended.
    virtual void blocks_ended() = 0;
};

// Installs the hooks for the run; nullptr installs none (the default).
void block_thread_hooks_install(BlockThreadHooks* hooks);
// The installed hooks, or nullptr.
BlockThreadHooks* block_thread_hooks();

}  // namespace korvfw
