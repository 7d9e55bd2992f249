// SPDX-License-Identifier: Apache-2.0
// Allocation through the boot services' pool. Each block carries its size in
// front of it, for realloc.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "uefi_runtime/firmware.h"

namespace {

// Pool memory is 8-byte aligned; the header keeps what follows 16-byte aligned.
constexpr std::size_t HEADER = 16;

// Rejects a size whose header would overflow, stores the requested size in the first word of the
// block, and returns the address past the 16-byte header; a size of 0 still asks the pool for a
// header-only block.
void* allocate(std::size_t size) {
    void* block = nullptr;
    if (size > SIZE_MAX - HEADER || uefi_call_wrapper(BS->AllocatePool, 3, EfiLoaderData,
                                                      size + HEADER, &block) != EFI_SUCCESS) {
        return nullptr;
    }
    *static_cast<std::size_t*>(block) = size;
    return static_cast<char*>(block) + HEADER;
}

// Valid only for pointers that allocate returned, since it reads the size stored in the header.
std::size_t size_of(void* pointer) {
    return *reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - HEADER);
}

// The plain operator new forms never return null: a failed allocation ends the run through fatal.
void* allocate_or_stop(std::size_t size) {
    void* pointer = allocate(size);
    if (pointer == nullptr) {
        korvfw::efi::fatal("out of memory");
    }
    return pointer;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    return allocate(size);
}

void free(void* pointer) {
    if (pointer != nullptr) {
        // Steps back over the header to give the pool the address it returned.
        uefi_call_wrapper(BS->FreePool, 1, static_cast<char*>(pointer) - HEADER);
    }
}

void* calloc(std::size_t count, std::size_t size) {
    // Refuses products that would overflow: a count of 2^62 with size 8 returns null before any
    // allocation.
    if (size != 0 && count > SIZE_MAX / size) {
        return nullptr;
    }
    void* pointer = allocate(count * size);
    if (pointer != nullptr) {
        std::memset(pointer, 0, count * size);
    }
    return pointer;
}

// Always moves to a new block and copies the smaller of the old and new sizes; if the allocation
// fails, null is returned and the old block stays valid.
void* realloc(void* pointer, std::size_t size) {
    if (pointer == nullptr) {
        return allocate(size);
    }
    void* moved = allocate(size);
    if (moved != nullptr) {
        const std::size_t old = size_of(pointer);
        std::memcpy(moved, pointer, old < size ? old : size);
        free(pointer);
    }
    return moved;
}

}  // extern "C"

void* operator new(std::size_t size) {
    return allocate_or_stop(size);
}
void* operator new[](std::size_t size) {
    return allocate_or_stop(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* pointer) noexcept {
    free(pointer);
}
void operator delete[](void* pointer) noexcept {
    free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    free(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    free(pointer);
}
