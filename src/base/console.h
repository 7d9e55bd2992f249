// SPDX-License-Identifier: Apache-2.0
// Console output: one printf-style facility over a replaceable sink.
#pragma once

#include <cstddef>
#include <string>

namespace korvfw {

// Where console text goes. The programs use standard output; unit tests
// install a StringSink and compare whole outputs.
class ConsoleSink {
  public:
    virtual ~ConsoleSink() = default;
    virtual void write(const char* data, std::size_t size) = 0;
};

// Collects everything printed, for tests and tools.
class StringSink : public ConsoleSink {
  public:
    void write(const char* data, std::size_t size) override { text.append(data, size); }
    std::string text;
};

// Drops everything; for work whose diagnostic lines must not reach the user.
class DiscardSink : public ConsoleSink {
  public:
    void write(const char*, std::size_t) override {}
};

// Installs a sink for all later output; nullptr goes back to standard output,
// where every piece is written out as it is printed and a failed write is dropped.
// A block scope's console (base/block_scope.h) comes before it on its thread.
void console_set_sink(ConsoleSink* sink);

// The sink installed now, so that a caller can put it back.
ConsoleSink* console_sink();

// Writes all of `data` to descriptor `fd` as it takes it, unbuffered; waits
// when the descriptor was left non-blocking; a write that fails (a closed
// pipe, a full disk) drops the rest. errno is left as it was.
void write_to_descriptor(int fd, const char* data, std::size_t size);

// Formats like printf and writes the text to the installed sink. Every byte the
// tool shows its user on standard output goes through here; notes for standard
// error go through console_note (base/note.h), and the progress line on a
// terminal through base/progress.h.
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvfw
