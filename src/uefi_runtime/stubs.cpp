// SPDX-License-Identifier: Apache-2.0
// What a hosted C and C++ library would give the tool, for one thread without
// exceptions: the library's error hooks end the run with a clear message.
#include <cstddef>
#include <cstdint>

#include "uefi_runtime/firmware.h"

namespace korvfw::efi {

const char* status_text(EFI_STATUS status) {
    switch (status) {
        case EFI_NOT_FOUND:
            return "No such file or directory";
        case EFI_ACCESS_DENIED:
        case EFI_SECURITY_VIOLATION:
            return "Permission denied";
        case EFI_WRITE_PROTECTED:
            return "Read-only file system";
        case EFI_VOLUME_FULL:
            return "No space left on device";
        case EFI_OUT_OF_RESOURCES:
            return "Cannot allocate memory";
        case EFI_BAD_BUFFER_SIZE:
        case EFI_INVALID_PARAMETER:
            return "File name too long";
        case EFI_UNSUPPORTED:
            return "Operation not supported";
        default:
            return "Input/output error";
    }
}

}  // namespace korvfw::efi

using korvfw::efi::fatal;

namespace std {

[[noreturn]] void __throw_bad_alloc() {
    fatal("out of memory");
}
[[noreturn]] void __throw_bad_array_new_length() {
    fatal("out of memory (array length)");
}
[[noreturn]] void __throw_length_error(const char* what) {
    fatal(what);
}
[[noreturn]] void __throw_out_of_range(const char* what) {
    fatal(what);
}
[[noreturn]] void __throw_out_of_range_fmt(const char* what, ...) {
    fatal(what);
}
[[noreturn]] void __throw_logic_error(const char* what) {
    fatal(what);
}
[[noreturn]] void __throw_invalid_argument(const char* what) {
    fatal(what);
}
[[noreturn]] void __throw_bad_function_call() {
    fatal("empty function called");
}
[[noreturn]] void __throw_system_error(int) {
    fatal("system error");
}

}  // namespace std

extern "C" {

void* __dso_handle = nullptr;

// Static objects are never destroyed: the application ends with the run.
int __cxa_atexit(void (*)(void*), void*, void*) {
    return 0;
}

[[noreturn]] void __cxa_pure_virtual() {
    fatal("pure virtual function called");
}

// Function-local statics: one thread, so the guard is the flag alone.
int __cxa_guard_acquire(std::uint64_t* guard) {
    return *reinterpret_cast<char*>(guard) == 0 ? 1 : 0;
}
void __cxa_guard_release(std::uint64_t* guard) {
    *reinterpret_cast<char*>(guard) = 1;
}
void __cxa_guard_abort(std::uint64_t*) {}

[[noreturn]] void abort() {
    fatal("aborted");
}

char* getenv(const char*) {
    return nullptr;
}

}  // extern "C"
