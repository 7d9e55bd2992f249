// SPDX-License-Identifier: Apache-2.0
#include "base/progress.h"

#include "base/block_scope.h"
#include "base/console.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace korvfw {

namespace progress_detail {
bool enabled = false;
}  // namespace progress_detail

namespace {

// Guards everything below once threads run: the line is drawn by the block
// that is live, and erased by whichever thread writes standard output.
std::mutex line_mutex;

// Whether the calling thread's block is the one the line follows.
bool followed(const BlockScope& scope) {
    return scope.live_block == nullptr ||
           scope.live_block->load(std::memory_order_relaxed) == scope.index;
}

// The line on the terminal, and the block scope whose line it is.
bool shown = false;
const void* shown_owner = nullptr;
// The wait shown, in tenths of a second.
std::uint32_t shown_tenths = 0;

// Characters standard output has put on its last, unfinished line.
std::size_t output_column = 0;

void write_stderr(const char* data, std::size_t size) {
    write_to_descriptor(STDERR_FILENO, data, size);  // a failed write only loses the line
}

std::size_t terminal_width() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

// Shows text in place of what the line showed. ESC 7 keeps the cursor where
// standard output left it, ESC 8 goes back there and ESC [K clears the rest.
// The text is cut to what is left of the terminal's line: a wrapped line
// could not be taken back.
void draw(const progress_detail::OwnLine& own, const char* text, std::size_t size) {
    const std::size_t width = terminal_width();
    const std::size_t column = output_column;
    const std::size_t room = width > column + 1 ? width - column - 1 : 0;
    if (size > room) {
        size = room;
    }
    char out[256];
    const char* start = shown ? "\0338\033[K" : "\0337";
    const std::size_t start_size = std::strlen(start);
    if (size > sizeof out - start_size) {
        size = sizeof out - start_size;
    }
    std::memcpy(out, start, start_size);
    std::memcpy(out + start_size, text, size);
    write_stderr(out, start_size + size);
    shown = true;
    shown_owner = &own;
}

}  // namespace

// Standard output and standard error are one terminal: the same device
// opened (a pty's slave, a tty), seen through the same file or another node of
// the same device. Only then does the tool write every byte the terminal shows,
// so that the line can be taken back before standard output goes on; a pipe
// to a program that writes to the terminal, or a file, never qualifies.
bool same_terminal() {
    if (::isatty(STDOUT_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) {
        return false;
    }
    struct stat out {};
    struct stat err {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) {
        return false;
    }
    return out.st_rdev == err.st_rdev || (out.st_dev == err.st_dev && out.st_ino == err.st_ino);
}

void progress_setup() {
    const char* setting = std::getenv("KORVFW_PROGRESS");
    progress_detail::enabled =
        !(setting != nullptr && std::strcmp(setting, "0") == 0) && same_terminal();
    output_column = 0;
}

void progress_disable() {
    progress_end();
    progress_detail::enabled = false;
}

void progress_detail::show(const char* phase, int section, std::uint32_t done,
                           std::uint32_t total) {
    BlockScope& scope = block_scope();
    OwnLine& own = scope.progress_line;
    const int percent =
        total == 0 ? 100 : static_cast<int>(static_cast<std::uint64_t>(done) * 100 / total);
    const bool same =
        own.known && percent == own.percent && section == own.section && phase == own.phase;
    if (!same) {
        const int length = std::snprintf(
            own.text, sizeof own.text, "Section %d: %s %u of %u bytes (%d%%)", section, phase,
            static_cast<unsigned>(done), static_cast<unsigned>(total), percent);
        if (length < 0) {
            own.known = false;
            return;
        }
        own.known = true;
        own.percent = percent;
        own.section = section;
        own.phase = phase;
    }
    if (!followed(scope)) {
        return;
    }
    std::lock_guard<std::mutex> lock(line_mutex);
    if (same && shown && shown_owner == &own) {
        return;
    }
    draw(own, own.text, std::strlen(own.text));
    shown_tenths = 0;
}

void progress_detail::wait(std::uint32_t waited_ms) {
    const BlockScope& scope = block_scope();
    const OwnLine& own = scope.progress_line;
    if (!own.known || !followed(scope)) {
        return;
    }
    std::lock_guard<std::mutex> lock(line_mutex);
    if (!shown || shown_owner != &own) {
        // The block became the live one while it waits: its line at once.
        draw(own, own.text, std::strlen(own.text));
        shown_tenths = 0;
    }
    const std::uint32_t tenths = waited_ms / 100;
    if (waited_ms < 200 || tenths == shown_tenths) {
        return;
    }
    char text[sizeof own.text + 32];
    const int length =
        std::snprintf(text, sizeof text, "%s, waiting %u.%u s", own.text,
                      static_cast<unsigned>(tenths / 10), static_cast<unsigned>(tenths % 10));
    if (length < 0) {
        return;
    }
    draw(own, text, std::strlen(text));
    shown_tenths = tenths;
}

void progress_detail::printed() {
    block_scope().progress_line.known = false;
}

void progress_before_output() {
    if (!progress_detail::enabled) {
        return;
    }
    std::lock_guard<std::mutex> lock(line_mutex);
    if (shown) {
        write_stderr("\0338\033[K", 5);
        shown = false;
        shown_owner = nullptr;
    }
}

void progress_after_output(const char* text, std::size_t size) {
    if (!progress_detail::enabled) {
        return;
    }
    std::lock_guard<std::mutex> lock(line_mutex);
    const void* last = ::memrchr(text, '\n', size);
    if (last != nullptr) {
        output_column = size - static_cast<std::size_t>(static_cast<const char*>(last) - text) - 1;
    } else {
        output_column += size;
    }
}

void progress_end() {
    progress_before_output();
}

}  // namespace korvfw
