// SPDX-License-Identifier: Apache-2.0
#include "base/console.h"

#include "base/block_scope.h"
#include "base/descriptor_io.h"
#include "base/formatted_message.h"
#include "base/progress.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>

namespace korvfw {
namespace {

// Each piece goes out with one write(2) as it is printed, unbuffered, so that a
// terminal shows it and a log holds it before the tool goes on. A write that
// fails (a closed pipe, a full disk, an I/O error) drops the rest of that
// piece and nothing else: output never stops the flash work.
class StdoutSink : public ConsoleSink {
  public:
    void write(const char* data, std::size_t size) override {
        // A progress line on the terminal goes before standard output goes on.
        progress_before_output();
        progress_after_output(data, size);
        write_to_descriptor(STDOUT_FILENO, data, size);
    }
};

StdoutSink stdout_sink;
ConsoleSink* current_sink = &stdout_sink;

}  // namespace

void write_to_descriptor(int fd, const char* data, std::size_t size) {
    const int saved_errno = errno;
    write_all(fd, data, size);
    errno = saved_errno;
}

void console_set_sink(ConsoleSink* sink) {
    current_sink = sink != nullptr ? sink : &stdout_sink;
}

ConsoleSink* console_sink() {
    return current_sink;
}

void console_print(const char* format, ...) {
    progress_printed();
    ConsoleSink* const block_console = block_scope().console;
    ConsoleSink* const sink = block_console != nullptr ? block_console : current_sink;
    va_list args;
    va_start(args, format);
    const FormattedMessage message(format, args);
    va_end(args);
    if (message.ok()) {
        sink->write(message.text().data(), message.text().size());
    }
}

}  // namespace korvfw
