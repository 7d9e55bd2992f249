// SPDX-License-Identifier: Apache-2.0
#include "base/console.h"

#include "base/block_scope.h"
#include "base/progress.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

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
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done > 0) {
            data += done;
            size -= static_cast<std::size_t>(done);
        } else if (done < 0 && errno == EINTR) {
            continue;
        } else if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Left non-blocking by the caller: wait until it takes more.
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
                break;
            }
        } else {
            break;
        }
    }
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
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(needed) < sizeof small) {
        sink->write(small, static_cast<std::size_t>(needed));
    } else {
        std::vector<char> large(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        sink->write(large.data(), static_cast<std::size_t>(needed));
    }
    va_end(again);
}

}  // namespace korvfw
