// SPDX-License-Identifier: Apache-2.0
#include "base/block_output.h"

namespace korvfw {

OrderedBlockOutput::OrderedBlockOutput(ConsoleSink* out, int count)
    : out_(out), blocks_(static_cast<std::size_t>(count > 0 ? count : 0)) {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        blocks_[i].owner = this;
        blocks_[i].index = static_cast<int>(i);
    }
}

void OrderedBlockOutput::BlockSink::write(const char* data, std::size_t size) {
    owner->write(index, data, size);
}

void OrderedBlockOutput::write(int index, const char* data, std::size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (index != live_) {
            blocks_[static_cast<std::size_t>(index)].kept.append(data, size);
            return;
        }
    }
    // The live block stays live until its own thread finishes it, and no other
    // block reaches out_ before then: the piece goes out as it is, unlocked, so
    // that a slow reader holds up only this block.
    out_->write(data, size);
}

void OrderedBlockOutput::finish(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_[static_cast<std::size_t>(index)].finished = true;
    // Every kept text goes out before the next unfinished block becomes the
    // live one: until then its thread neither writes out_ nor draws the
    // progress line, so nothing of its own comes between the kept texts.
    const int count = static_cast<int>(blocks_.size());
    int next = live_.load(std::memory_order_relaxed);
    while (next < count && blocks_[static_cast<std::size_t>(next)].finished) {
        ++next;
        if (next < count) {
            BlockSink& following = blocks_[static_cast<std::size_t>(next)];
            if (!following.kept.empty()) {
                out_->write(following.kept.data(), following.kept.size());
                following.kept.clear();
                following.kept.shrink_to_fit();
            }
        }
    }
    live_.store(next);
}

int OrderedBlockOutput::first_unwritten() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
}

}  // namespace korvfw
