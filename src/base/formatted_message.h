// SPDX-License-Identifier: Apache-2.0
// printf-style formatting into a buffer sized to the text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string_view>

namespace korvfw {

// The text of one printf-style format and its arguments. A text shorter than
// the inline buffer is formatted there, in one pass and without allocating;
// a longer one is measured by that pass and formatted again on the heap.
class FormattedMessage {
  public:
    __attribute__((format(printf, 2, 0))) FormattedMessage(const char* format, va_list args);
    FormattedMessage(const FormattedMessage&) = delete;
    FormattedMessage& operator=(const FormattedMessage&) = delete;

    // False when the format could not be applied (an encoding error): there
    // is no text.
    bool ok() const { return size_ >= 0; }
    std::string_view text() const {
        return ok() ? std::string_view(large_ ? large_.get() : small_,
                                       static_cast<std::size_t>(size_))
                    : std::string_view();
    }

  private:
    char small_[256];
    std::unique_ptr<char[]> large_;
    int size_;
};

}  // namespace korvfw
