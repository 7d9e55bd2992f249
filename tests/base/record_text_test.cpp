// SPDX-License-Identifier: Apache-2.0
// The pieces the run record is written with: SHA-256 against published
// vectors, and JSON text with its escapes and nesting.
#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"
#include "base/sha256.h"

namespace korvfw {
namespace {

TEST(Sha256, PublishedVectorsAcrossTheBlockBoundaries) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first padding block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(sha256_hex(c.message.data(), c.message.size()), c.digest);
    }
}

TEST(JsonWriter, EscapesControlCharactersQuotesAndBytesThatAreNotUtf8) {
    EXPECT_EQ(json_escape("a\"b\\c\nd\te\x01\x7f"), "a\\\"b\\\\c\\nd\\te\\u0001\\u007f");
    // Valid UTF-8 passes; a lone continuation byte, a truncated sequence and
    // an overlong form each become U+FFFD.
    EXPECT_EQ(json_escape("\xc3\xa9\xe2\x82\xac"), "\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(json_escape("x\x80y\xe2\x82"), "x\xef\xbf\xbdy\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(json_escape("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(JsonWriter, NestsObjectsAndArraysWithCommasAndIndent) {
    JsonWriter json;
    json.begin_object();
    json.key("a");
    json.value(static_cast<std::int64_t>(-4));
    json.key("empty");
    json.begin_array();
    json.end_array();
    json.key("list");
    json.begin_array();
    json.value("x");
    json.null();
    json.begin_object();
    json.key("t");
    json.value(true);
    json.end_object();
    json.end_array();
    json.end_object();
    EXPECT_EQ(json.text(),
              "{\n"
              "  \"a\": -4,\n"
              "  \"empty\": [],\n"
              "  \"list\": [\n"
              "    \"x\",\n"
              "    null,\n"
              "    {\n"
              "      \"t\": true\n"
              "    }\n"
              "  ]\n"
              "}\n");
}

}  // namespace
}  // namespace korvfw
