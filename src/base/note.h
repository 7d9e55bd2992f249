// SPDX-License-Identifier: Apache-2.0
// Notes on standard error: what a run ignored or could not do that its
// standard output, which line scripts parse byte for byte, does not show.
#pragma once

#include "base/console.h"

namespace korvfw {

// Installs a sink for all later notes; nullptr goes back to standard error,
// where each note is written out at once and a failed write is dropped. A
// block scope's notes (base/block_scope.h) come before it on its thread.
void note_set_sink(ConsoleSink* sink);

// The note sink installed now, so that a caller can put it back.
ConsoleSink* note_sink();

// What a note is about, for readers of the run record (base/run_record.h):
// name is a stable lower-case word that never changes with the text. A note
// about korvfw.cfg is one of its slips (config_slip true) when no controller
// block is running.
struct NoteKind {
    const char* name;
    bool config_slip = false;
};

// The kinds of the tool's notes; each is explained in docs/report.md.
inline constexpr NoteKind NOTE_PLAIN{"note"};
inline constexpr NoteKind NOTE_CONFIG_UNREADABLE{"config_unreadable", true};
inline constexpr NoteKind NOTE_CONFIG_NAME_CASE{"config_name_case", true};
inline constexpr NoteKind NOTE_CONFIG_NOT_TEXT{"config_not_text", true};
inline constexpr NoteKind NOTE_CONFIG_LINE{"config_line", true};
inline constexpr NoteKind NOTE_CONFIG_MORE_LINES{"config_more_lines", true};
inline constexpr NoteKind NOTE_CONTROLLERS_LEFT_OUT{"controllers_left_out"};
inline constexpr NoteKind NOTE_ROOT_UNCHECKED{"root_filesystem_unchecked"};
inline constexpr NoteKind NOTE_FILESYSTEM_UNCHECKED{"filesystem_unchecked"};
inline constexpr NoteKind NOTE_NEW_IMAGE_NOT_WRITTEN{"new_image_not_written"};
inline constexpr NoteKind NOTE_REPORT_NOT_WRITTEN{"report_not_written"};
inline constexpr NoteKind NOTE_CUT_SHORT_MENDED{"cut_short_mended"};
inline constexpr NoteKind NOTE_CUT_SHORT_UNANSWERED{"cut_short_unanswered"};
inline constexpr NoteKind NOTE_IMAGE_REFUSED{"image_refused"};
inline constexpr NoteKind NOTE_NO_TARGET{"no_target_version"};
inline constexpr NoteKind NOTE_STOP_REQUESTED{"stop_requested"};
inline constexpr NoteKind NOTE_NO_CONFIG{"config_not_read"};
inline constexpr NoteKind NOTE_IDS_WRITTEN{"subsystem_ids_written"};
inline constexpr NoteKind NOTE_NO_CONTROLLER{"no_controller"};

// The kinds of lines on standard output that the run record also holds as
// notes (console_print_recorded, base/run_record.h): why a run could not
// start, and what a controller's claim or its release could not do.
inline constexpr NoteKind NOTE_NO_RIGHTS{"no_rights"};
inline constexpr NoteKind NOTE_LOCKED_DOWN{"kernel_lockdown"};
inline constexpr NoteKind NOTE_LOCK_HELD{"lock_held"};
inline constexpr NoteKind NOTE_LOCK_UNUSABLE{"lock_unusable"};
inline constexpr NoteKind NOTE_NO_PORTS{"no_port_access"};
inline constexpr NoteKind NOTE_STORAGE_BEHIND{"storage_behind_controller"};
inline constexpr NoteKind NOTE_CLAIM_NOT_RECORDED{"claim_not_recorded"};
inline constexpr NoteKind NOTE_DRIVER_NOT_DETACHED{"driver_not_detached"};
inline constexpr NoteKind NOTE_POWER_NOT_KEPT{"power_not_kept_on"};
inline constexpr NoteKind NOTE_DRIVERS_NOT_KEPT_OFF{"drivers_not_kept_off"};
inline constexpr NoteKind NOTE_DRIVER_NOT_BOUND{"driver_not_bound"};
inline constexpr NoteKind NOTE_OVERRIDE_NOT_RESTORED{"driver_override_not_restored"};
inline constexpr NoteKind NOTE_POWER_NOT_RESTORED{"power_control_not_restored"};

// The program that the notes name; "korvfw" unless a tool sets its own (a
// static string).
void note_set_program(const char* name);

// Formats like printf and writes "PROGRAM: " and the text to the note sink,
// and puts the note, without that prefix and line end, into the run record
// under its kind. The text is one line, ending in a line end.
void console_note(NoteKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The same, of kind NOTE_PLAIN.
void console_note(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvfw
