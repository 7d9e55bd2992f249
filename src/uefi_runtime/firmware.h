// SPDX-License-Identifier: Apache-2.0
// What the runtime of korvfw.efi keeps of the firmware, and the run's start
// and end.
#pragma once

#include <cstddef>

extern "C" {
#include <efi.h>
#include <efilib.h>
}

namespace korvfw::efi {

// Finds the shell's protocols and sets up standard input, output and error.
// Called once, first thing, with the image's handle.
void runtime_start(EFI_HANDLE image);
// Closes every file the run left open.
void runtime_end();

// The shell's file interface, or nullptr where the application was not
// started from the shell.
EFI_SHELL_PROTOCOL* shell();
// The command line the shell gave, or argc 0.
void command_line(int& argc, CHAR16**& argv);

// Prints message on the console's error output and leaves the application
// with the error status: what a hosted program's abort would do.
[[noreturn]] void fatal(const char* message);

}  // namespace korvfw::efi

namespace korvfw::efi {

// Standard descriptors 0 to 2 and the files the run opened, for the POSIX
// read, write and close the library calls. Returns the new descriptor, or -1
// when the table is full (the handle is then closed).
int descriptor_adopt(SHELL_FILE_HANDLE file);

// A name as the firmware takes it: each byte widened, NUL-terminated.
// Returns false when it does not fit.
bool wide_name(const char* name, CHAR16* out, std::size_t capacity);

}  // namespace korvfw::efi

namespace korvfw::efi {

// The text a Linux program would give for the nearest errno (strerror), so
// that a message reads the same on both.
const char* status_text(EFI_STATUS status);

}  // namespace korvfw::efi
