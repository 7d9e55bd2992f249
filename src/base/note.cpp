// SPDX-License-Identifier: Apache-2.0
#include "base/note.h"

#include "base/block_scope.h"
#include "base/formatted_message.h"
#include "base/progress.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/run_record.h"

namespace korvfw {
namespace {

// As the console's standard output: one write(2) per note, waited on when the
// descriptor was left non-blocking, and a write that fails is dropped; a note
// never stops the work.
class StderrSink : public ConsoleSink {
  public:
    void write(const char* data, std::size_t size) override {
        // A progress line on the terminal goes before the note is written.
        progress_before_output();
        write_to_descriptor(STDERR_FILENO, data, size);
    }
};

StderrSink stderr_sink;
ConsoleSink* current_note_sink = &stderr_sink;
const char* note_program = "korvfw";

}  // namespace

void note_set_program(const char* name) {
    note_program = name;
}

void note_set_sink(ConsoleSink* sink) {
    current_note_sink = sink != nullptr ? sink : &stderr_sink;
}

ConsoleSink* note_sink() {
    return current_note_sink;
}

namespace {

__attribute__((format(printf, 2, 0))) void write_note(NoteKind kind, const char* format,
                                                      va_list args) {
    const FormattedMessage message(format, args);
    if (message.ok()) {
        // The whole note in one piece, so that it is never split by other output.
        std::string text = note_program;
        text += ": ";
        const std::size_t prefix = text.size();
        text += message.text();
        ConsoleSink* const block_notes = block_scope().notes;
        ConsoleSink* const sink = block_notes != nullptr ? block_notes : current_note_sink;
        sink->write(text.data(), text.size());
        std::size_t length = text.size() - prefix;
        if (length > 0 && text[text.size() - 1] == '\n') {
            --length;
        }
        record_note(kind, text.substr(prefix, length));
    }
}

}  // namespace

void console_note(NoteKind kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_note(kind, format, args);
    va_end(args);
}

void console_note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_note(NOTE_PLAIN, format, args);
    va_end(args);
}

}  // namespace korvfw
