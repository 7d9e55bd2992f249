// SPDX-License-Identifier: Apache-2.0
// Notes on standard error: what a run ignored or could not do that its
// standard output, which line scripts parse byte for byte, does not show.
#pragma once

#include "base/console.h"

namespace korvfw {

// Installs a sink for all later notes; nullptr goes back to standard error,
// where each note is written out at once and a failed write is dropped.
void note_set_sink(ConsoleSink* sink);

// The note sink installed now, so that a caller can put it back.
ConsoleSink* note_sink();

// The notes of the calling thread: while set, console_note on this thread
// writes to sink instead of the installed one. Put back on destruction.
class ThreadNotes {
  public:
    explicit ThreadNotes(ConsoleSink* sink);
    ~ThreadNotes();
    ThreadNotes(const ThreadNotes&) = delete;
    ThreadNotes& operator=(const ThreadNotes&) = delete;

  private:
    ConsoleSink* previous_;
};

// The program that the notes name; "korvfw" unless a tool sets its own (a
// static string).
void note_set_program(const char* name);

// Formats like printf and writes "PROGRAM: " and the text to the note sink.
// The text is one line, ending in a line end.
void console_note(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvfw
