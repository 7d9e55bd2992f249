// SPDX-License-Identifier: Apache-2.0
// The run record: what one run did, for programs that read it instead of the
// console (docs/report.md, docs/report.schema.json). The tool fills it while
// it runs when a record is installed, and writes it once, at the end; with
// none installed every function here does nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/note.h"
#include "base/status.h"

namespace korvfw {

// The version of the record's shape; a reader checks it before anything else.
inline constexpr int RUN_RECORD_SCHEMA_VERSION = 1;

struct RecordNote {
    std::string kind;  // NoteKind::name
    std::string text;  // without "korvfw: " and the line end
};

// One step on one flash section: "update" (erase and program), "verify"
// (read back and compare), "check" (/C's validation of what is stored), or
// "activate" (section 0: the last commands, which start the new firmware).
struct RecordSection {
    int section = 0;  // 1 or 2
    std::string step;
    StatusCode status = STATUS_OK;
};

struct RecordController {
    bool reached = false;  // its block started
    std::string address;   // "0000:03:00.0"
    int vendor_id = -1;    // -1: not known
    int device_id = -1;
    std::string flash_part;      // empty: no part identified
    std::string version_before;  // empty: not read or unknown
    std::string version_after;   // empty: not known
    std::vector<RecordSection> sections;
    StatusCode status = STATUS_OK;  // the block's status
    bool interrupted = false;       // the block ended with the Process Interrupted line
    std::vector<RecordNote> notes;
};

struct RunRecord {
    std::string program;
    std::string version;
    std::string operation;  // "update", "verify", "display", "check"; empty: none ran
    std::vector<std::string> words;
    std::int64_t started_ms = 0;  // wall clock, milliseconds since 1970 UTC
    std::int64_t ended_ms = 0;
    int exit_status = 0;
    bool status_known = false;  // the operation ran and returned status
    StatusCode status = STATUS_OK;

    bool image_read = false;
    std::string image_name;
    std::uint64_t image_size = 0;
    std::string image_sha256;
    std::string image_version;

    bool image_rebuilt = false;  // the image was rebuilt for programming
    int svid_written = -1;       // the subsystem IDs its records carry; -1: none
    int ssid_written = -1;

    std::string target_version;  // /T: the configured target; empty: none

    bool config_read = false;  // the run looked for korvfw.cfg
    bool config_found = false;
    std::vector<std::pair<std::string, std::int64_t>> config_values;
    std::vector<RecordNote> config_slips;

    std::vector<std::string> left_out;  // named functions left out of the run
    int left_out_count = 0;             // all of them, named or not

    std::vector<RecordNote> notes;              // the run's notes that belong to no other place
    std::vector<RecordController> controllers;  // in table order

    std::mutex lock;  // guards the run-level lists against block threads
};

// Installs the record that the run fills; nullptr: none.
void run_record_install(RunRecord* record);

// The installed record, or nullptr.
RunRecord* run_record();

// The program's name and version for records made from now on; the
// programs set them at start ("korvfw" and the project version by default).
void run_record_program(const char* program, const char* version);
const char* run_record_program_name();
const char* run_record_program_version();

// The controller of the calling thread's block scope (its index,
// base/block_scope.h), or nullptr (none, or no record): the block's notes go
// to it.
RecordController* record_controller();

// One step on a flash section of the calling thread's controller (section 0:
// the activation, which is the whole flash's).
void record_section(int section, const char* step, StatusCode status);

// Puts a note into the record: to the calling thread's controller when it has
// one, else to korvfw.cfg's slips for a slip kind, else to the run's notes.
void record_note(NoteKind kind, const std::string& text);

// Prints a line on standard output like console_print and puts it, without
// its line end, into the record as a note of that kind (see record_note).
void console_print_recorded(NoteKind kind, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The record as a JSON document (docs/report.schema.json), ending in a line end.
std::string run_record_json(const RunRecord& record);

}  // namespace korvfw
