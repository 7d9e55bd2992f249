// SPDX-License-Identifier: Apache-2.0
// A JSON text built in order, two blanks of indent per level: objects and
// arrays opened and closed by the caller, commas and escapes done here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvfw {

class JsonWriter {
  public:
    // Inside an object, key() names the member that the next value or
    // begin_* is; inside an array, values follow one another.
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(const char* name);
    void value(const std::string& text);  // as a string, escaped
    void value(const char* text);         // nullptr: null
    void value(std::int64_t number);
    void value(bool truth);
    void null();

    // The document; complete once every object and array is closed.
    const std::string& text() const { return text_; }

  private:
    void before_value();
    void end(char close);

    std::string text_;
    // Per open level: whether it holds a member yet.
    std::vector<bool> filled_;
    bool after_key_ = false;
};

// text as the inside of a JSON string: quotes, backslashes and control
// characters escaped; bytes that are not valid UTF-8 become U+FFFD.
std::string json_escape(const std::string& text);

}  // namespace korvfw
