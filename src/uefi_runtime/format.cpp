// SPDX-License-Identifier: Apache-2.0
// Formatted printing: vsnprintf and snprintf for the conversions the tool
// uses (d i u x X o c s p %, with flags - 0 + space #, width, precision, * and
// the length modifiers hh h l ll z j t). Any other conversion is printed as
// it stands.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace {

// Keeps the snprintf contract: it writes at most size - 1 characters but counts every one it is
// given; with size 4 and "hello" the buffer gets "hel" and finish returns 5.
class Out {
  public:
    Out(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
    void put(char c) {
        // A character is stored only while one slot is left for the terminator.
        if (length_ + 1 < size_) {
            buffer_[length_] = c;
        }
        ++length_;
    }
    // A count of zero or less puts nothing, so callers can pass width minus length even when the
    // text is already wider.
    void repeat(char c, int count) {
        for (int i = 0; i < count; ++i) {
            put(c);
        }
    }
    int finish() {
        if (size_ > 0) {
            // Terminates after the last stored character; with size 0 the buffer is never touched.
            buffer_[length_ < size_ ? length_ : size_ - 1] = '\0';
        }
        return static_cast<int>(length_);
    }

  private:
    char* buffer_;
    std::size_t size_;
    std::size_t length_ = 0;
};

struct Conversion {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    int width = 0;
    // A precision of -1 means none was given, which is not the same as an explicit ".0".
    int precision = -1;
};

// Pads text with spaces to the width, before it or, under '-', after it; the '0' flag has no
// effect on text.
void pad_text(Out& out, const Conversion& conversion, const char* text, int length) {
    if (!conversion.left) {
        out.repeat(' ', conversion.width - length);
    }
    for (int i = 0; i < length; ++i) {
        out.put(text[i]);
    }
    if (conversion.left) {
        out.repeat(' ', conversion.width - length);
    }
}

// Digits are made least significant first and printed in reverse; a value of 0 makes no digits, so
// the default precision of 1 prints one '0' and an explicit precision of 0 prints none.
void number(Out& out, Conversion conversion, std::uint64_t value, bool negative, unsigned base,
            bool upper) {
    char digits[32];
    int count = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (value != 0) {
        digits[count++] = set[value % base];
        value /= base;
    }
    const int precision = conversion.precision < 0 ? 1 : conversion.precision;
    const int zeros_for_precision = precision > count ? precision - count : 0;
    // At most three prefix characters: a sign and "0x", as in "%+#x".
    char prefix[3];
    int prefix_length = 0;
    if (negative) {
        prefix[prefix_length++] = '-';
    } else if (conversion.plus) {
        prefix[prefix_length++] = '+';
    } else if (conversion.space) {
        prefix[prefix_length++] = ' ';
    }
    // "0x" goes only before a value that has digits, so a zero prints as plain "0".
    if (conversion.alternate && base == 16 && count > 0) {
        prefix[prefix_length++] = '0';
        prefix[prefix_length++] = upper ? 'X' : 'x';
    }
    // Octal's leading '0' is added only where no precision zero already leads the number.
    if (conversion.alternate && base == 8 && zeros_for_precision == 0) {
        prefix[prefix_length++] = '0';
    }
    const int body = prefix_length + zeros_for_precision + count;
    // Zero fill goes between the prefix and the digits and is dropped under '-' or a precision;
    // with "%#06x" and 255 the body is "0x" plus "ff", width 6 adds two zeros, giving "0x00ff".
    const bool zero_fill = conversion.zero && !conversion.left && conversion.precision < 0;
    if (!conversion.left && !zero_fill) {
        out.repeat(' ', conversion.width - body);
    }
    for (int i = 0; i < prefix_length; ++i) {
        out.put(prefix[i]);
    }
    if (zero_fill) {
        out.repeat('0', conversion.width - body);
    }
    out.repeat('0', zeros_for_precision);
    while (count > 0) {
        out.put(digits[--count]);
    }
    if (conversion.left) {
        out.repeat(' ', conversion.width - body);
    }
}

enum class Length { INT, CHAR, SHORT, LONG, LONG_LONG, SIZE, MAX, PTRDIFF };

// Variadic char and short arrive promoted to int, so int is read and narrowed: "%hhd" with 200
// gives -56.
std::int64_t signed_argument(va_list& args, Length length) {
    switch (length) {
        case Length::CHAR:
            return static_cast<signed char>(va_arg(args, int));
        case Length::SHORT:
            return static_cast<short>(va_arg(args, int));
        case Length::LONG:
            return va_arg(args, long);
        case Length::LONG_LONG:
            return va_arg(args, long long);
        case Length::SIZE:
        case Length::PTRDIFF:
            // z and t are both read as a ptrdiff_t here.
            return va_arg(args, std::ptrdiff_t);
        case Length::MAX:
            return va_arg(args, std::intmax_t);
        case Length::INT:
            break;
    }
    return va_arg(args, int);
}

std::uint64_t unsigned_argument(va_list& args, Length length) {
    switch (length) {
        case Length::CHAR:
            // "%hhu" with 300 reads the unsigned int and keeps the low byte, 44.
            return static_cast<unsigned char>(va_arg(args, unsigned));
        case Length::SHORT:
            return static_cast<unsigned short>(va_arg(args, unsigned));
        case Length::LONG:
            return va_arg(args, unsigned long);
        case Length::LONG_LONG:
            return va_arg(args, unsigned long long);
        case Length::SIZE:
        case Length::PTRDIFF:
            return va_arg(args, std::size_t);
        case Length::MAX:
            return va_arg(args, std::uintmax_t);
        case Length::INT:
            break;
    }
    return va_arg(args, unsigned);
}

}  // namespace

extern "C" {

int vsnprintf(char* buffer, std::size_t size, const char* format, va_list given) {
    Out out(buffer, size);
    va_list args;
    // Works on a copy, so the helpers can take the list by reference and the caller's list is left
    // unread.
    va_copy(args, given);
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        // start keeps the '%' so an unknown conversion can be printed as it stands.
        const char* start = p++;
        Conversion conversion;
        // Flags are taken in any order and any number of times.
        for (;; ++p) {
            if (*p == '-') {
                conversion.left = true;
            } else if (*p == '0') {
                conversion.zero = true;
            } else if (*p == '+') {
                conversion.plus = true;
            } else if (*p == ' ') {
                conversion.space = true;
            } else if (*p == '#') {
                conversion.alternate = true;
            } else {
                break;
            }
        }
        if (*p == '*') {
            // A negative width from '*' means left-justified with its magnitude.
            conversion.width = va_arg(args, int);
            if (conversion.width < 0) {
                conversion.left = true;
                conversion.width = -conversion.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                conversion.width = conversion.width * 10 + (*p++ - '0');
            }
        }
        if (*p == '.') {
            ++p;
            // A '.' with no digits after it is precision 0; a negative precision from '*' stays
            // negative and acts as if none were given.
            conversion.precision = 0;
            if (*p == '*') {
                conversion.precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') {
                    conversion.precision = conversion.precision * 10 + (*p++ - '0');
                }
            }
        }
        Length length = Length::INT;
        if (*p == 'h') {
            // "hh" is read before a single 'h', and "ll" before a single 'l'.
            length = *++p == 'h' ? (++p, Length::CHAR) : Length::SHORT;
        } else if (*p == 'l') {
            length = *++p == 'l' ? (++p, Length::LONG_LONG) : Length::LONG;
        } else if (*p == 'z') {
            length = Length::SIZE, ++p;
        } else if (*p == 'j') {
            length = Length::MAX, ++p;
        } else if (*p == 't') {
            length = Length::PTRDIFF, ++p;
        }
        switch (*p) {
            case 'd':
            case 'i': {
                const std::int64_t value = signed_argument(args, length);
                // Subtracting from 0 in unsigned arithmetic gives the magnitude even of the most
                // negative value, 2^63, which has no positive int64 form.
                const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                                          : static_cast<std::uint64_t>(value);
                number(out, conversion, magnitude, value < 0, 10, false);
                break;
            }
            case 'u':
                number(out, conversion, unsigned_argument(args, length), false, 10, false);
                break;
            case 'x':
            case 'X':
                number(out, conversion, unsigned_argument(args, length), false, 16, *p == 'X');
                break;
            case 'o':
                number(out, conversion, unsigned_argument(args, length), false, 8, false);
                break;
            case 'p':
                // The alternate form gives "0x" before any non-null pointer; a null pointer prints
                // "0".
                conversion.alternate = true;
                number(out, conversion, reinterpret_cast<std::uintptr_t>(va_arg(args, void*)),
                       false, 16, false);
                break;
            case 'c': {
                const char c = static_cast<char>(va_arg(args, int));
                pad_text(out, conversion, &c, 1);
                break;
            }
            case 's': {
                const char* text = va_arg(args, const char*);
                if (text == nullptr) {
                    // A null string prints "(null)".
                    text = "(null)";
                }
                int text_length = 0;
                // The precision caps how far the text is read, so an array without a terminator
                // can be printed with an explicit precision.
                while (text[text_length] != '\0' &&
                       (conversion.precision < 0 || text_length < conversion.precision)) {
                    ++text_length;
                }
                pad_text(out, conversion, text, text_length);
                break;
            }
            case '%':
                // Flags and width are not applied to "%%".
                out.put('%');
                break;
            default:
                for (const char* q = start; q <= p && *q != '\0'; ++q) {
                    out.put(*q);
                }
                // Where the format ends inside a conversion, as in "%5", the text is echoed and p
                // steps back so the loop's ++p lands on the NUL and ends the loop.
                if (*p == '\0') {
                    --p;
                }
                break;
        }
    }
    va_end(args);
    // Returns the full length even where the output was cut.
    return out.finish();
}

int snprintf(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

}  // extern "C"
