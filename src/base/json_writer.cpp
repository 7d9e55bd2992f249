// SPDX-License-Identifier: Apache-2.0
#include "base/json_writer.h"

#include <cstdio>

namespace korvfw {
namespace {

// The length of the valid UTF-8 sequence at text[i], or 0.
std::size_t utf8_length(const std::string& text, std::size_t i) {
    // Returns the length of a well-formed UTF-8 sequence starting at i, or 0. Leads C2 to DF start
    // 2 bytes, E0 to EF 3, F0 to F4 4. The second-byte limits reject overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4). For example, E2 82 AC gives 3.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char first = byte(i);
    std::size_t length = 0;
    unsigned int low = 0x80, high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        // C0, C1, F5 and above, and stray continuation bytes start no valid sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + length > text.size()) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

// Valid UTF-8 sequences are copied unchanged. Each invalid byte becomes a fixed three-byte
// replacement sequence and the scan resumes at the next byte.
std::string json_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_length(text, i);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    return out;
}

// filled_ holds one flag per open container, true once it holds a value. A value right after a key
// stays on the key's line. Any other value inside a container starts a new line, after a comma if
// one came before, indented two spaces per depth. A top-level value gets nothing before it.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!filled_.empty()) {
        text_ += filled_.back() ? ",\n" : "\n";
        filled_.back() = true;
        text_.append(2 * filled_.size(), ' ');
    }
}

void JsonWriter::key(const char* name) {
    before_value();
    text_ += '"';
    text_ += json_escape(name);
    text_ += "\": ";
    after_key_ = true;
}

void JsonWriter::begin_object() {
    before_value();
    text_ += '{';
    filled_.push_back(false);
}

void JsonWriter::begin_array() {
    before_value();
    text_ += '[';
    filled_.push_back(false);
}

// An empty container closes on the same line as "{}". A filled one closes on its own line,
// indented to the parent's depth. Closing the outermost adds a newline. For example, object, key
// "a", value 1, end gives "{\n  \"a\": 1\n}\n".
void JsonWriter::end(char close) {
    const bool filled = filled_.back();
    filled_.pop_back();
    if (filled) {
        text_ += '\n';
        text_.append(2 * filled_.size(), ' ');
    }
    text_ += close;
    if (filled_.empty()) {
        text_ += '\n';
    }
}

void JsonWriter::end_object() {
    end('}');
}

void JsonWriter::end_array() {
    end(']');
}

void JsonWriter::value(const std::string& text) {
    before_value();
    text_ += '"';
    text_ += json_escape(text);
    text_ += '"';
}

// A null pointer is written as JSON null.
void JsonWriter::value(const char* text) {
    if (text == nullptr) {
        null();
        return;
    }
    value(std::string(text));
}

void JsonWriter::value(std::int64_t number) {
    before_value();
    text_ += std::to_string(number);
}

void JsonWriter::value(bool truth) {
    before_value();
    text_ += truth ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    text_ += "null";
}

}  // namespace korvfw
