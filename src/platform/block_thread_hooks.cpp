// SPDX-License-Identifier: Apache-2.0
#include "platform/block_thread_hooks.h"

namespace korvfw {
namespace {
// Null until block_thread_hooks_install is given hooks, so every caller must test the pointer
// first.
BlockThreadHooks* installed = nullptr;
}  // namespace

void block_thread_hooks_install(BlockThreadHooks* hooks) {
    installed = hooks;
}

BlockThreadHooks* block_thread_hooks() {
    return installed;
}

}  // namespace korvfw
