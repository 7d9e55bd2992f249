// SPDX-License-Identifier: Apache-2.0
#include "base/block_scope.h"

namespace korvfw {
namespace {

// The block in hand on this thread; nullptr: none, the thread's own scope serves.
constinit thread_local BlockScope* in_hand = nullptr;
// What the thread does outside any block: the run's work before and after the
// blocks, and threads that never run one (a FUSE worker, a test's thread).
constinit thread_local BlockScope thread_own{};

}  // namespace

BlockScope& block_scope() {
    return in_hand != nullptr ? *in_hand : thread_own;
}

BlockInHand::BlockInHand(BlockScope& scope) : previous_(in_hand) {
    in_hand = &scope;
}

BlockInHand::~BlockInHand() {
    in_hand = previous_;
}

}  // namespace korvfw
