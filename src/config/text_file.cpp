// SPDX-License-Identifier: Apache-2.0
#include "config/config_internal.h"

namespace korvfw {

namespace {
constexpr int CTRL_Z = 0x1A;
}

TextFile::~TextFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

int TextFile::next_raw() {
    if (raw_position_ == raw_size_) {
        if (failed_ || file_ == nullptr) {
            return EOF;
        }
        raw_size_ = std::fread(raw_, 1, sizeof raw_, file_);
        raw_position_ = 0;
        if (!filled_once_) {
            filled_once_ = true;
            first_count_ = raw_size_ < 2 ? static_cast<int>(raw_size_) : 2;
            for (int i = 0; i < first_count_; ++i) {
                first_[i] = raw_[i];
            }
        }
        if (raw_size_ == 0) {
            failed_ = std::ferror(file_) != 0;
            return EOF;
        }
    }
    return raw_[raw_position_++];
}

int TextFile::get() {
    if (ended_) {
        return EOF;
    }
    int c;
    if (has_pending_) {
        has_pending_ = false;
        c = pending_;
    } else {
        c = next_raw();
    }
    if (c == EOF || c == CTRL_Z) {
        ended_ = true;
        return EOF;
    }
    if (c == 0) {
        saw_nul_ = true;
    }
    if (c == '\r') {
        // Only a CR that comes right before an LF is a line end; the byte
        // looked at otherwise is handed out next, whatever it is.
        int after = next_raw();
        if (after == '\n') {
            return '\n';
        }
        pending_ = after;
        has_pending_ = true;
    }
    return c;
}

bool TextFile::read_line(char (&buffer)[CONFIG_LINE_BUFFER_SIZE]) {
    int count = 0;
    while (count < CONFIG_LINE_BUFFER_SIZE - 1) {
        int c = get();
        if (c == EOF) {
            break;
        }
        buffer[count++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    buffer[count] = '\0';
    last_length_ = count;
    // As fgets: a read error loses the piece being read.
    return count > 0 && !failed_;
}

}  // namespace korvfw
