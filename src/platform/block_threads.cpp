// SPDX-License-Identifier: Apache-2.0
#include "platform/block_threads.h"

namespace korvfw {
namespace {
// Null until block_threads_install runs; installing nullptr clears it again, with no fallback put
// in its place.
BlockThreads* installed = nullptr;
}  // namespace

void block_threads_install(BlockThreads* threads) {
    installed = threads;
}

BlockThreads* block_threads() {
    return installed;
}

}  // namespace korvfw
