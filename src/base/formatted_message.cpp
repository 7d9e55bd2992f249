// SPDX-License-Identifier: Apache-2.0
#include "base/formatted_message.h"

#include <cstdio>

namespace korvfw {

FormattedMessage::FormattedMessage(const char* format, va_list args) {
    va_list again;
    // The first vsnprintf consumes args, so a copy is kept for the second pass.
    va_copy(again, args);
    size_ = std::vsnprintf(small_, sizeof small_, format, args);
    // A 300-character text returns 300 from the truncated first pass, then is formatted again into
    // 301 bytes to leave room for the terminator.
    if (size_ >= 0 && static_cast<std::size_t>(size_) >= sizeof small_) {
        const std::size_t room = static_cast<std::size_t>(size_) + 1;
        large_.reset(new char[room]);
        std::vsnprintf(large_.get(), room, format, again);
    }
    va_end(again);
}

}  // namespace korvfw
