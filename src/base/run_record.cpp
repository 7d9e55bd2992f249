// SPDX-License-Identifier: Apache-2.0
#include "base/run_record.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/block_scope.h"
#include "base/console.h"
#include "base/formatted_message.h"
#include "base/json_writer.h"

namespace korvfw {
namespace {

// Fills a process-wide run record and turns it into JSON. A run installs one RunRecord;
// record_controller maps the calling thread's block index to that record's controller entry, and
// record_note and record_section add to that entry, or else to the run-level lists under the
// record's mutex. The JSON is built in one pass through JsonWriter. Its key order is fixed, and
// the small helpers write the values that may be null: unset text, unknown statuses, images that
// were not read.
RunRecord* installed = nullptr;
// Only the pointers are kept by run_record_program, so the strings given there must outlive every
// later use.
const char* program_name = "korvfw";
const char* program_version = "";

// "2026-12-13T18:51:15.123Z"
std::string utc_time(std::int64_t ms) {
    // Integer division truncates to whole seconds and ms % 1000 supplies the fraction: 1500 ms
    // gives second 1 and ".500".
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

std::string hex16(int value) {
    char text[8];
    // Only the low 16 bits are printed: 0x12345 comes out as "0x2345".
    std::snprintf(text, sizeof text, "0x%04x", value & 0xFFFF);
    return text;
}

void optional_text(JsonWriter& json, const char* key, const std::string& text) {
    json.key(key);
    // An empty string stands for "not known", so it is written as JSON null and never as "".
    if (text.empty()) {
        json.null();
    } else {
        json.value(text);
    }
}

void status(JsonWriter& json, StatusCode code) {
    json.begin_object();
    json.key("code");
    json.value(static_cast<std::int64_t>(code));
    json.key("text");
    // Any code of zero or more reads "OK". The interrupted code gets its own text. Every other
    // negative code uses status_name.
    json.value(code >= 0 ? "OK" : code == ERR_INTERRUPTED ? "Interrupted" : status_name(code));
    json.end_object();
}

// key: the status, or null when it is not known.
void optional_status(JsonWriter& json, const char* key, bool known, StatusCode code) {
    json.key(key);
    if (known) {
        status(json, code);
    } else {
        json.null();
    }
}

void notes(JsonWriter& json, const char* key, const std::vector<RecordNote>& list) {
    json.key(key);
    json.begin_array();
    for (const RecordNote& note : list) {
        json.begin_object();
        json.key("kind");
        json.value(note.kind);
        json.key("text");
        json.value(note.text);
        json.end_object();
    }
    json.end_array();
}

// What became of a controller, as one word.
const char* controller_result(const RecordController& controller) {
    // The order matters: a controller whose block never started is "not_reached", and an
    // interrupted block is "interrupted" whatever its status holds.
    if (!controller.reached) {
        return "not_reached";
    }
    if (controller.interrupted) {
        return "interrupted";
    }
    return controller.status < 0 ? "failed" : "ok";
}

void controller(JsonWriter& json, const RecordController& entry, int position) {
    json.begin_object();
    // Positions are 1-based, and the caller passes index + 1.
    json.key("position");
    json.value(static_cast<std::int64_t>(position));
    json.key("address");
    json.value(entry.address);
    json.key("vendor_id");
    json.value(hex16(entry.vendor_id));
    json.key("device_id");
    json.value(hex16(entry.device_id));
    json.key("result");
    json.value(controller_result(entry));
    optional_text(json, "flash_part", entry.flash_part);
    optional_text(json, "version_before", entry.version_before);
    optional_text(json, "version_after", entry.version_after);
    json.key("sections");
    json.begin_array();
    for (const RecordSection& section : entry.sections) {
        json.begin_object();
        json.key("section");
        json.value(static_cast<std::int64_t>(section.section));
        json.key("step");
        json.value(section.step);
        json.key("status");
        status(json, section.status);
        json.end_object();
    }
    json.end_array();
    // The status is null when the block never started, because entry.status then still holds its
    // default.
    optional_status(json, "status", entry.reached, entry.status);
    json.key("interrupted");
    json.value(entry.interrupted);
    notes(json, "notes", entry.notes);
    json.end_object();
}

}  // namespace

void run_record_install(RunRecord* record) {
    installed = record;
}

RunRecord* run_record() {
    return installed;
}

void run_record_program(const char* program, const char* version) {
    program_name = program;
    program_version = version;
}

const char* run_record_program_name() {
    return program_name;
}

const char* run_record_program_version() {
    return program_version;
}

RecordController* record_controller() {
    // The block scope's index doubles as the index into controllers. A negative index, which a
    // thread outside any block is assumed to have, or an index past the end yields nullptr.
    const int block_index = block_scope().index;
    if (installed == nullptr || block_index < 0 ||
        static_cast<std::size_t>(block_index) >= installed->controllers.size()) {
        return nullptr;
    }
    return &installed->controllers[static_cast<std::size_t>(block_index)];
}

void record_section(int section, const char* step, StatusCode status) {
    if (RecordController* entry = record_controller()) {
        entry->sections.push_back(RecordSection{section, step, status});
    }
}

void record_note(NoteKind kind, const std::string& text) {
    if (installed == nullptr) {
        return;
    }
    RecordNote note{kind.name, text};
    if (RecordController* entry = record_controller()) {
        // No lock is taken because each controller entry is written only by its own block's
        // thread. The run-level lists below are shared, so they are locked.
        entry->notes.push_back(std::move(note));  // only its own thread writes here
        return;
    }
    const std::lock_guard guard(installed->lock);
    (kind.config_slip ? installed->config_slips : installed->notes).push_back(std::move(note));
}

void console_print_recorded(NoteKind kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const FormattedMessage message(format, args);
    // The arguments are consumed by the formatting, so va_end can come before the text is used.
    va_end(args);
    if (message.ok()) {
        std::string text(message.text());
        // The text is passed through "%s", so any '%' it contains is printed as-is and not read as
        // a format.
        console_print("%s", text.c_str());
        // Only one trailing line end is removed, so the recorded note matches how console_note
        // stores notes.
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        record_note(kind, text);
    }
}

std::string run_record_json(const RunRecord& record) {
    JsonWriter json;
    json.begin_object();
    json.key("schema_version");
    json.value(static_cast<std::int64_t>(RUN_RECORD_SCHEMA_VERSION));
    json.key("program");
    json.value(record.program);
    json.key("version");
    json.value(record.version);
    optional_text(json, "operation", record.operation);
    json.key("words");
    json.begin_array();
    for (const std::string& word : record.words) {
        json.value(word);
    }
    json.end_array();
    json.key("started");
    json.value(utc_time(record.started_ms));
    json.key("ended");
    json.value(utc_time(record.ended_ms));
    json.key("exit_status");
    json.value(static_cast<std::int64_t>(record.exit_status));
    optional_status(json, "status", record.status_known, record.status);
    json.key("interrupted");
    // This is derived and never stored: it is true only when the operation returned a status and
    // that status is the interrupted code.
    json.value(record.status_known && record.status == ERR_INTERRUPTED);

    json.key("image");
    // When no image was read, "image" is null rather than an object with empty fields.
    if (record.image_read) {
        json.begin_object();
        json.key("name");
        json.value(record.image_name);
        json.key("size");
        json.value(static_cast<std::int64_t>(record.image_size));
        json.key("sha256");
        json.value(record.image_sha256);
        optional_text(json, "version", record.image_version);
        json.end_object();
    } else {
        json.null();
    }
    json.key("subsystem_ids");
    if (record.image_rebuilt) {
        json.begin_object();
        // A value of -1 becomes "", which optional_text writes as null.
        optional_text(json, "svid", record.svid_written < 0 ? "" : hex16(record.svid_written));
        optional_text(json, "ssid", record.ssid_written < 0 ? "" : hex16(record.ssid_written));
        json.end_object();
    } else {
        json.null();
    }
    optional_text(json, "target_version", record.target_version);

    json.key("config");
    json.begin_object();
    json.key("read");
    json.value(record.config_read);
    json.key("found");
    json.value(record.config_found);
    json.key("values");
    json.begin_object();
    // Values are written in stored order, one member for each stored pair.
    for (const auto& [name, number] : record.config_values) {
        json.key(name.c_str());
        json.value(number);
    }
    json.end_object();
    notes(json, "slips", record.config_slips);
    json.end_object();

    json.key("left_out");
    json.begin_object();
    json.key("count");
    json.value(static_cast<std::int64_t>(record.left_out_count));
    json.key("named");
    json.begin_array();
    for (const std::string& address : record.left_out) {
        json.value(address);
    }
    json.end_array();
    json.end_object();

    notes(json, "notes", record.notes);
    json.key("controllers");
    json.begin_array();
    for (std::size_t i = 0; i < record.controllers.size(); ++i) {
        // Passing i + 1 gives the first controller in table order position 1.
        controller(json, record.controllers[i], static_cast<int>(i) + 1);
    }
    json.end_array();
    json.end_object();
    return json.text();
}

}  // namespace korvfw
