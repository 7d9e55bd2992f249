// SPDX-License-Identifier: Apache-2.0
// The C library's memory and string functions that the tool and the compiler
// use; memcpy and memset come with gnu-efi's libefi.
#include <cstddef>

extern "C" {

// Copies forward when the destination starts below the source and backward from the end otherwise,
// so overlapping ranges read each byte before it is overwritten; moving 4 bytes from offset 0 to
// offset 2 goes backward, writing out[3] = in[3] first.
void* memmove(void* to, const void* from, std::size_t size) {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    if (out < in) {
        while (size-- > 0) {
            *out++ = *in++;
        }
    } else {
        while (size > 0) {
            --size;
            out[size] = in[size];
        }
    }
    return to;
}

int memcmp(const void* left, const void* right, std::size_t size) {
    const auto* a = static_cast<const unsigned char*>(left);
    const auto* b = static_cast<const unsigned char*>(right);
    for (std::size_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) {
            // Bytes compare as unsigned, so 0x80 sorts above 0x7F; only -1, 0 or 1 comes back.
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

void* memchr(const void* data, int value, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        // The value is cut to unsigned char before comparing, so a value of -1 matches the byte
        // 0xFF.
        if (bytes[i] == static_cast<unsigned char>(value)) {
            return const_cast<unsigned char*>(bytes + i);
        }
    }
    return nullptr;
}

// Scans from the end and returns the last match; a size of zero returns null at once.
void* memrchr(const void* data, int value, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        --size;
        if (bytes[size] == static_cast<unsigned char>(value)) {
            return const_cast<unsigned char*>(bytes + size);
        }
    }
    return nullptr;
}

std::size_t strlen(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

int strncmp(const char* left, const char* right, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const auto a = static_cast<unsigned char>(left[i]);
        const auto b = static_cast<unsigned char>(right[i]);
        // Stops at the first difference, or where both strings end together, and returns the
        // difference of the unsigned bytes: "ab" against "ac" gives 'b' - 'c' = -1.
        if (a != b || a == '\0') {
            return a - b;
        }
    }
    return 0;
}

int strcmp(const char* left, const char* right) {
    // The largest size_t acts as no limit, so the comparison runs until a difference or the
    // terminator.
    return strncmp(left, right, static_cast<std::size_t>(-1));
}

// ASCII letters only; bytes above 0x7F pass through unchanged.
static int lower(int c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

int strncasecmp(const char* left, const char* right, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const int a = lower(static_cast<unsigned char>(left[i]));
        const int b = lower(static_cast<unsigned char>(right[i]));
        // The difference is of the lowered values, so "B" against "a" gives 'b' - 'a' = 1.
        if (a != b || a == '\0') {
            return a - b;
        }
    }
    return 0;
}

int toupper(int value) {
    return value >= 'a' && value <= 'z' ? value - 'a' + 'A' : value;
}

int strcasecmp(const char* left, const char* right) {
    return strncasecmp(left, right, static_cast<std::size_t>(-1));
}

char* strchr(const char* text, int value) {
    for (;; ++text) {
        // The match is checked before the terminator, so searching for '\0' returns a pointer to
        // the terminator rather than null.
        if (*text == static_cast<char>(value)) {
            return const_cast<char*>(text);
        }
        if (*text == '\0') {
            return nullptr;
        }
    }
}

char* strrchr(const char* text, int value) {
    const char* found = nullptr;
    for (;; ++text) {
        // Each match overwrites the one before, so the last one wins; as in strchr, searching for
        // '\0' finds the terminator.
        if (*text == static_cast<char>(value)) {
            found = text;
        }
        if (*text == '\0') {
            return const_cast<char*>(found);
        }
    }
}

}  // extern "C"
