// SPDX-License-Identifier: Apache-2.0
// The progress line: one line on standard error, shown only when standard
// output and standard error are the same terminal, rewritten in place during long flash work and
// erased before the next piece of standard output, so that once a run ends the terminal shows what
// a plain run shows. Standard output is never touched.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvfw {

namespace progress_detail {
extern bool enabled;
// A block's own line, kept while its block is not the live one, so that the
// line is drawn at once when the block becomes live, even in a wait. Each
// block scope holds one (base/block_scope.h).
struct OwnLine {
    bool known = false;
    int percent = -1;
    int section = 0;
    const char* phase = nullptr;
    char text[96] = {};
};
void show(const char* phase, int section, std::uint32_t done, std::uint32_t total);
void wait(std::uint32_t waited_ms);
void printed();
}  // namespace progress_detail

// Decides once, at the start of a run: on when standard output and standard
// error are the same terminal and KORVFW_PROGRESS is not "0". Off until then.
void progress_setup();

// Off for the rest of the process (and nothing shown), for tests.
void progress_disable();

// "Section N: PHASE DONE of TOTAL bytes (P%)", rewritten when the percentage
// changes. When controllers' blocks run at once the line follows the block
// whose output is written live: on a block's thread, progress and
// progress_wait show nothing unless its block scope's live_block
// (base/block_scope.h) is its index. Costs one test of a flag when the line is off.
inline void progress(const char* phase, int section, std::uint32_t done, std::uint32_t total) {
    if (progress_detail::enabled) {
        progress_detail::show(phase, section, done, total);
    }
}

// Called in every wait for the controller: after 0.2 s the line shows
// how long the wait has lasted (an erase keeps the controller busy for
// seconds), rewritten every tenth of a second. A block that becomes the live
// one during a wait has its line drawn at the next call.
inline void progress_wait(std::uint32_t waited_ms) {
    if (progress_detail::enabled) {
        progress_detail::wait(waited_ms);
    }
}

// Called by console_print on the printing thread: what the thread printed
// follows its line, which is no longer news and is not drawn again.
inline void progress_printed() {
    if (progress_detail::enabled) {
        progress_detail::printed();
    }
}

// Called by the console before it writes standard output, and at the end of a
// run: erases the line if one is shown; tells the line what standard output
// now holds on its last line, so that the line fits beside it.
void progress_before_output();
void progress_after_output(const char* text, std::size_t size);
void progress_end();

}  // namespace korvfw
