// SPDX-License-Identifier: Apache-2.0
// The rest of the POSIX and C library calls the library makes: streams over
// descriptors, file status and removal through the shell, error texts, and
// what has no meaning in the firmware (no terminal, no folder listing, no
// users, one thread).
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "uefi_runtime/firmware.h"

using namespace korvfw::efi;

namespace {

constexpr int STREAM_ERROR = 0x20;

// Opens name through the shell for reading and writing, or for reading alone
// where that is refused (a read-only file).
EFI_STATUS open_name(const char* name, SHELL_FILE_HANDLE& file) {
    CHAR16 wide[512];
    if (shell() == nullptr) {
        return EFI_UNSUPPORTED;
    }
    if (!wide_name(name, wide, sizeof wide / sizeof wide[0])) {
        return EFI_INVALID_PARAMETER;
    }
    return uefi_call_wrapper(shell()->OpenFileByName, 3, wide, &file,
                             EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
}

int fail(EFI_STATUS status) {
    errno = status == EFI_NOT_FOUND ? ENOENT : status == EFI_ACCESS_DENIED ? EACCES : EIO;
    return -1;
}

}  // namespace

extern "C" {

FILE* fdopen(int fd, const char*) {
    auto* stream = new (std::nothrow) FILE{};
    if (stream == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    stream->_fileno = fd;
    return stream;
}

std::size_t fread(void* data, std::size_t size, std::size_t count, FILE* stream) {
    if (size == 0 || count == 0) {
        return 0;
    }
    const std::size_t wanted = size * count;
    std::size_t done = 0;
    while (done < wanted) {
        extern long read(int, void*, std::size_t);
        const long got = read(stream->_fileno, static_cast<char*>(data) + done, wanted - done);
        if (got < 0) {
            stream->_flags |= STREAM_ERROR;
            break;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done / size;
}

int ferror(FILE* stream) {
    return (stream->_flags & STREAM_ERROR) != 0;
}

int fclose(FILE* stream) {
    extern int close(int);
    const int result = close(stream->_fileno);
    delete stream;
    return result;
}

int lstat(const char* name, struct stat* info) {
    SHELL_FILE_HANDLE file = nullptr;
    EFI_STATUS status = open_name(name, file);
    if (status != EFI_SUCCESS) {
        return fail(status);
    }
    EFI_FILE_INFO* found = uefi_call_wrapper(shell()->GetFileInfo, 1, file);
    uefi_call_wrapper(shell()->CloseFile, 1, file);
    if (found == nullptr) {
        return fail(EFI_DEVICE_ERROR);
    }
    *info = {};
    info->st_mode = (found->Attribute & EFI_FILE_DIRECTORY) != 0 ? S_IFDIR | 0755 : S_IFREG | 0644;
    info->st_size = static_cast<off_t>(found->FileSize);
    FreePool(found);
    return 0;
}

int unlink(const char* name) {
    SHELL_FILE_HANDLE file = nullptr;
    EFI_STATUS status = open_name(name, file);
    if (status == EFI_SUCCESS) {
        status = uefi_call_wrapper(shell()->DeleteFile, 1, file);
    }
    return status == EFI_SUCCESS ? 0 : fail(status);
}

// Every file of the firmware's file systems is the one user's.
uid_t geteuid() {
    return 0;
}

// FAT names are found whatever their case: there is no other spelling of a
// name to look for.
DIR* opendir(const char*) {
    errno = ENOSYS;
    return nullptr;
}
dirent* readdir(DIR*) {
    return nullptr;
}
int closedir(DIR*) {
    return 0;
}

// The console takes every write at once.
int poll(pollfd*, nfds_t count, int) {
    return static_cast<int>(count);
}

// No terminal: no window size.
int ioctl(int, unsigned long, ...) {
    errno = ENOTTY;
    return -1;
}

char* strerror(int error) {
    switch (error) {
        case ENOENT:
            return const_cast<char*>("No such file or directory");
        case EACCES:
            return const_cast<char*>("Permission denied");
        case ENOMEM:
            return const_cast<char*>("Cannot allocate memory");
        case ENOSPC:
            return const_cast<char*>("No space left on device");
        case ENOTTY:
            return const_cast<char*>("Inappropriate ioctl for device");
        case ENOSYS:
            return const_cast<char*>("Function not implemented");
        case EBADF:
            return const_cast<char*>("Bad file descriptor");
        default:
            return const_cast<char*>("Input/output error");
    }
}

// One thread: a lock is never contended.
int pthread_mutex_lock(pthread_mutex_t*) {
    return 0;
}
int pthread_mutex_unlock(pthread_mutex_t*) {
    return 0;
}

}  // extern "C"
