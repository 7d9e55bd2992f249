// SPDX-License-Identifier: Apache-2.0
// What a claim on a function must put back, kept on disk for the span of the
// update, so that the next run can finish what a killed run left.
#pragma once

#include <string>
#include <vector>

namespace korvfw {

// Where korvfw keeps its claim records: on /run, which the machine empties on
// a restart. The rehearsal mounts a folder of its own here.
inline constexpr const char* CLAIM_RECORDS_PATH = "/run/korvfw";

// What a function had before its claim changed anything.
struct ClaimRecord {
    std::string function;  // the kernel's name, "0000:BB:DD.F"
    // The driver bound to it; empty: none. driver_unknown: it had none the
    // record can name (the kernel's probe finds the one that matches).
    std::string driver;
    bool driver_unknown = false;
    std::string override_name;  // empty: no driver_override was set
    std::string power;          // the power control to put back; empty: left as it was
};

// The records, one file per function in one folder (on /run: they last
// until the machine restarts, as the kernel's state they describe does).
// The folder is made mode 0700 and taken only when it is a real folder of
// this user's that nobody else may write, so that no link or file planted
// there by another user is followed or believed. Every call is whole on its
// own; records of different functions may be written at once.
class ClaimRecords {
  public:
    explicit ClaimRecords(std::string folder) : folder_(std::move(folder)) {}

    const std::string& folder() const { return folder_; }

    // Writes the record whole (a fresh file renamed over the old one);
    // false and error set when it cannot.
    bool write(const ClaimRecord& record, std::string& error) const;
    // The record of function, when one is stored and well formed.
    bool read(const std::string& function, ClaimRecord& record) const;
    // Every well-formed record stored; none when the folder is absent or
    // not safe.
    std::vector<ClaimRecord> all() const;
    void remove(const std::string& function) const;

  private:
    // The folder opened for use, or -1 (error set); made when `make`.
    int open_folder(bool make, std::string& error) const;

    std::string folder_;
};

// Whether name is a PCI function's kernel name ("0000:03:00.0").
bool is_function_name(const std::string& name);

}  // namespace korvfw
