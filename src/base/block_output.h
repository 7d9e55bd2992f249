// SPDX-License-Identifier: Apache-2.0
// Standard output of the controllers' blocks, in table order whatever order
// they are printed in: the first block that has not finished is written as it
// is printed, piece by piece; a later block is kept and written whole once
// every block before it is out.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/console.h"

namespace korvfw {

class OrderedBlockOutput {
  public:
    // Blocks 0 to count-1 go to out (which outlives this object), in order.
    OrderedBlockOutput(ConsoleSink* out, int count);
    OrderedBlockOutput(const OrderedBlockOutput&) = delete;
    OrderedBlockOutput& operator=(const OrderedBlockOutput&) = delete;

    // Where block index prints; one thread at a time per block.
    ConsoleSink* block(int index) { return &blocks_[static_cast<std::size_t>(index)]; }

    // Block index printed its last piece: when it was the first unfinished
    // block, the finished blocks after it go out whole, and the next
    // unfinished one goes out as far as it got and is written live from then on.
    void finish(int index);

    // The blocks before first_unwritten() are out whole.
    int first_unwritten();

    // The block written as it is printed (count once all are out); read
    // without the lock, so that the progress line can follow it cheaply.
    const std::atomic<int>& live_block() const { return live_; }

  private:
    class BlockSink : public ConsoleSink {
      public:
        void write(const char* data, std::size_t size) override;
        OrderedBlockOutput* owner = nullptr;
        int index = 0;
        std::string kept;       // printed while an earlier block was unfinished
        bool finished = false;  // guarded by owner->mutex_
    };

    void write(int index, const char* data, std::size_t size);

    ConsoleSink* out_;
    std::mutex mutex_;
    std::vector<BlockSink> blocks_;
    std::atomic<int> live_{0};  // the first block not written whole; changed under mutex_
};

}  // namespace korvfw
