#include <gtest/gtest.h>

#include "base/console.h"
#include "base/status.h"
#include "base/verbose.h"

namespace korvfw {
namespace {

TEST(StatusName, NamesExactlyTheNineFailures) {
    struct Case {
        StatusCode status;
        const char* name;
    };
    const Case cases[] = {
        {-1, "Operation timed out"}, {-2, "Transfer error"},      {-3, "Data not match"},
        {-4, "Invalid parameter"},   {-5, "Insufficient memory"}, {-6, "Entity not found"},
        {-7, "File not found"},      {-8, "SPIROM not found"},    {-9, "CFG file not found"},
        {0, "Unknown error"},        {1, "Unknown error"},        {-10, "Unknown error"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(status_name(c.status), c.name) << c.status;
    }
}

TEST(Console, FormatsShortAndLongTextIntoTheSink) {
    StringSink sink;
    console_set_sink(&sink);
    console_print("%d > Bus:0x%02X\n", 1, 3);
    std::string long_text(1000, 'x');
    console_print("%s|", long_text.c_str());
    console_set_sink(nullptr);
    EXPECT_EQ(sink.text, "1 > Bus:0x03\n" + long_text + "|");
}

TEST(Verbose, CountsAndResets) {
    verbose_reset();
    EXPECT_FALSE(verbose());
    verbose_raise();
    verbose_raise();
    EXPECT_EQ(verbose_level(), 2);
    EXPECT_TRUE(verbose());
    verbose_reset();
    EXPECT_EQ(verbose_level(), 0);
}

}  // namespace
}  // namespace korvfw
