// SPDX-License-Identifier: Apache-2.0
// Formatted printing: vsnprintf and snprintf for the conversions the tool
// uses (d i u x X o c s p %, with flags - 0 + space #, width, precision, * and
// the length modifiers hh h l ll z j t). Any other conversion is printed as
// it stands.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace {

class Out {
  public:
    Out(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
    void put(char c) {
        if (length_ + 1 < size_) {
            buffer_[length_] = c;
        }
        ++length_;
    }
    void repeat(char c, int count) {
        for (int i = 0; i < count; ++i) {
            put(c);
        }
    }
    int finish() {
        if (size_ > 0) {
            buffer_[length_ < size_ ? length_ : size_ - 1] = '\0';
        }
        return static_cast<int>(length_);
    }

  private:
    char* buffer_;
    std::size_t size_;
    std::size_t length_ = 0;
};

struct Spec {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    int width = 0;
    int precision = -1;
};

void pad_text(Out& out, const Spec& spec, const char* text, int length) {
    if (!spec.left) {
        out.repeat(' ', spec.width - length);
    }
    for (int i = 0; i < length; ++i) {
        out.put(text[i]);
    }
    if (spec.left) {
        out.repeat(' ', spec.width - length);
    }
}

void number(Out& out, Spec spec, std::uint64_t value, bool negative, unsigned base, bool upper) {
    char digits[32];
    int count = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (value != 0) {
        digits[count++] = set[value % base];
        value /= base;
    }
    const int precision = spec.precision < 0 ? 1 : spec.precision;
    const int zeros_for_precision = precision > count ? precision - count : 0;
    char prefix[3];
    int prefix_length = 0;
    if (negative) {
        prefix[prefix_length++] = '-';
    } else if (spec.plus) {
        prefix[prefix_length++] = '+';
    } else if (spec.space) {
        prefix[prefix_length++] = ' ';
    }
    if (spec.alternate && base == 16 && count > 0) {
        prefix[prefix_length++] = '0';
        prefix[prefix_length++] = upper ? 'X' : 'x';
    }
    if (spec.alternate && base == 8 && zeros_for_precision == 0) {
        prefix[prefix_length++] = '0';
    }
    const int body = prefix_length + zeros_for_precision + count;
    const bool zero_fill = spec.zero && !spec.left && spec.precision < 0;
    if (!spec.left && !zero_fill) {
        out.repeat(' ', spec.width - body);
    }
    for (int i = 0; i < prefix_length; ++i) {
        out.put(prefix[i]);
    }
    if (zero_fill) {
        out.repeat('0', spec.width - body);
    }
    out.repeat('0', zeros_for_precision);
    while (count > 0) {
        out.put(digits[--count]);
    }
    if (spec.left) {
        out.repeat(' ', spec.width - body);
    }
}

enum class Length { INT, CHAR, SHORT, LONG, LONG_LONG, SIZE, MAX, PTRDIFF };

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
    va_copy(args, given);
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        const char* start = p++;
        Spec spec;
        for (;; ++p) {
            if (*p == '-') {
                spec.left = true;
            } else if (*p == '0') {
                spec.zero = true;
            } else if (*p == '+') {
                spec.plus = true;
            } else if (*p == ' ') {
                spec.space = true;
            } else if (*p == '#') {
                spec.alternate = true;
            } else {
                break;
            }
        }
        if (*p == '*') {
            spec.width = va_arg(args, int);
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                spec.width = spec.width * 10 + (*p++ - '0');
            }
        }
        if (*p == '.') {
            ++p;
            spec.precision = 0;
            if (*p == '*') {
                spec.precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') {
                    spec.precision = spec.precision * 10 + (*p++ - '0');
                }
            }
        }
        Length length = Length::INT;
        if (*p == 'h') {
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
                const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                                          : static_cast<std::uint64_t>(value);
                number(out, spec, magnitude, value < 0, 10, false);
                break;
            }
            case 'u':
                number(out, spec, unsigned_argument(args, length), false, 10, false);
                break;
            case 'x':
            case 'X':
                number(out, spec, unsigned_argument(args, length), false, 16, *p == 'X');
                break;
            case 'o':
                number(out, spec, unsigned_argument(args, length), false, 8, false);
                break;
            case 'p':
                spec.alternate = true;
                number(out, spec, reinterpret_cast<std::uintptr_t>(va_arg(args, void*)), false, 16,
                       false);
                break;
            case 'c': {
                const char c = static_cast<char>(va_arg(args, int));
                pad_text(out, spec, &c, 1);
                break;
            }
            case 's': {
                const char* text = va_arg(args, const char*);
                if (text == nullptr) {
                    text = "(null)";
                }
                int text_length = 0;
                while (text[text_length] != '\0' &&
                       (spec.precision < 0 || text_length < spec.precision)) {
                    ++text_length;
                }
                pad_text(out, spec, text, text_length);
                break;
            }
            case '%':
                out.put('%');
                break;
            default:
                for (const char* q = start; q <= p && *q != '\0'; ++q) {
                    out.put(*q);
                }
                if (*p == '\0') {
                    --p;
                }
                break;
        }
    }
    va_end(args);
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
