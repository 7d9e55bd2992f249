// SPDX-License-Identifier: Apache-2.0
// The POSIX descriptor calls the library makes, over the firmware: standard
// output to the console's output, standard error to its error output (each
// line end as CR LF, the console's own), and files through the shell.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/stat.h>

#include "uefi_runtime/firmware.h"

namespace korvfw::efi {
namespace {

constexpr int FIRST_FILE = 3;
constexpr int MAX_FILES = 16;

EFI_GUID shell_guid = EFI_SHELL_PROTOCOL_GUID;
EFI_GUID parameters_guid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;
EFI_HANDLE image_handle = nullptr;
EFI_SHELL_PROTOCOL* shell_protocol = nullptr;
EFI_SHELL_PARAMETERS_PROTOCOL* parameters = nullptr;
SHELL_FILE_HANDLE files[MAX_FILES];
bool used[MAX_FILES];

// Writes size bytes to a console, each byte as one character and each LF as
// CR LF, in pieces the size of a small buffer.
bool console_write(SIMPLE_TEXT_OUTPUT_INTERFACE* console, const char* data, std::size_t size) {
    if (console == nullptr) {
        return false;
    }
    CHAR16 piece[130];
    std::size_t filled = 0;
    bool ok = true;
    auto flush = [&] {
        piece[filled] = 0;
        if (filled > 0 &&
            uefi_call_wrapper(console->OutputString, 2, console, piece) != EFI_SUCCESS) {
            ok = false;
        }
        filled = 0;
    };
    for (std::size_t i = 0; i < size; ++i) {
        if (filled + 2 >= sizeof piece / sizeof piece[0]) {
            flush();
        }
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte == '\n') {
            piece[filled++] = '\r';
        }
        piece[filled++] = byte;
    }
    flush();
    return ok;
}

}  // namespace

void runtime_start(EFI_HANDLE image) {
    image_handle = image;
    // A flash update runs for minutes: the firmware's watchdog must not reset
    // the machine in the middle of one.
    uefi_call_wrapper(BS->SetWatchdogTimer, 4, 0, 0, 0, nullptr);
    void* found = nullptr;
    if (uefi_call_wrapper(BS->LocateProtocol, 3, &shell_guid, nullptr, &found) == EFI_SUCCESS) {
        shell_protocol = static_cast<EFI_SHELL_PROTOCOL*>(found);
    }
    found = nullptr;
    if (uefi_call_wrapper(BS->OpenProtocol, 6, image, &parameters_guid, &found, image, nullptr,
                          EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS) {
        parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL*>(found);
    }
}

void runtime_end() {
    for (int i = 0; i < MAX_FILES; ++i) {
        if (used[i]) {
            uefi_call_wrapper(shell_protocol->CloseFile, 1, files[i]);
            used[i] = false;
        }
    }
}

EFI_SHELL_PROTOCOL* shell() {
    return shell_protocol;
}

void command_line(int& argc, CHAR16**& argv) {
    if (parameters == nullptr) {
        argc = 0;
        argv = nullptr;
        return;
    }
    argc = static_cast<int>(parameters->Argc);
    argv = parameters->Argv;
}

int descriptor_adopt(SHELL_FILE_HANDLE file) {
    for (int i = 0; i < MAX_FILES; ++i) {
        if (!used[i]) {
            used[i] = true;
            files[i] = file;
            return FIRST_FILE + i;
        }
    }
    uefi_call_wrapper(shell_protocol->CloseFile, 1, file);
    return -1;
}

bool wide_name(const char* name, CHAR16* out, std::size_t capacity) {
    const std::size_t length = std::strlen(name);
    if (length >= capacity) {
        return false;
    }
    for (std::size_t i = 0; i <= length; ++i) {
        out[i] = static_cast<unsigned char>(name[i]);
    }
    return true;
}

void fatal(const char* message) {
    static const char prefix[] = "korvfw.efi: ";
    console_write(ST->StdErr, prefix, sizeof prefix - 1);
    console_write(ST->StdErr, message, std::strlen(message));
    console_write(ST->StdErr, "\n", 1);
    runtime_end();
    uefi_call_wrapper(BS->Exit, 4, image_handle, EFI_ABORTED, 0, nullptr);
    for (;;) {
    }
}

namespace {

SHELL_FILE_HANDLE* file_of(int fd) {
    const int index = fd - FIRST_FILE;
    if (index < 0 || index >= MAX_FILES || !used[index]) {
        errno = EBADF;
        return nullptr;
    }
    return &files[index];
}

}  // namespace
}  // namespace korvfw::efi

using namespace korvfw::efi;

extern "C" {

int* __errno_location() {
    static int error;
    return &error;
}

long write(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    if (fd == 1 || fd == 2) {
        if (!console_write(fd == 1 ? ST->ConOut : ST->StdErr, bytes, size)) {
            errno = EIO;
            return -1;
        }
        return static_cast<long>(size);
    }
    SHELL_FILE_HANDLE* file = file_of(fd);
    if (file == nullptr) {
        return -1;
    }
    UINTN done = size;
    if (uefi_call_wrapper(shell_protocol->WriteFile, 3, *file, &done, const_cast<char*>(bytes)) !=
        EFI_SUCCESS) {
        errno = EIO;
        return -1;
    }
    return static_cast<long>(done);
}

long read(int fd, void* data, std::size_t size) {
    SHELL_FILE_HANDLE* file = file_of(fd);
    if (file == nullptr) {
        return -1;
    }
    UINTN done = size;
    if (uefi_call_wrapper(shell_protocol->ReadFile, 3, *file, &done, data) != EFI_SUCCESS) {
        errno = EIO;
        return -1;
    }
    return static_cast<long>(done);
}

int close(int fd) {
    SHELL_FILE_HANDLE* file = file_of(fd);
    if (file == nullptr) {
        return -1;
    }
    uefi_call_wrapper(shell_protocol->CloseFile, 1, *file);
    used[fd - 3] = false;
    return 0;
}

// The console is no terminal that a progress line could be drawn on.
int isatty(int) {
    return 0;
}

// Only asked of the console, which isatty already turned down.
int fstat(int, struct stat*) {
    errno = EBADF;
    return -1;
}

}  // extern "C"
