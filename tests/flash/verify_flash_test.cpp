// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "flash/sections.h"
#include "flash_fixture.h"
#include "image_builder.h"

namespace korvfw {
namespace {

// The flash with a valid image in some sections and erased bytes elsewhere.
class VerifyFlashTest : public testing::FlashTest {
  protected:
    void SetUp() override {
        FlashTest::SetUp();
        korvimg::ImageRecipe recipe;
        recipe.code_size = 2000;
        std::string error;
        ASSERT_TRUE(korvimg::build_image(recipe, image, error)) << error;
    }
    void store_image(std::uint32_t address) {
        std::copy(image.begin(), image.end(), flash.begin() + address);
    }

    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(IMAGE_BUFFER_SIZE);
};

struct VerifyCase {
    const FlashPart* part;
    bool image_1;
    bool image_2;
    std::size_t fail_at;  // the command taken before a transfer error; 0 for none
    const char* text;
    StatusCode result;
    std::size_t reads;
};

TEST_F(VerifyFlashTest, ChecksEverySectionOfThePartAndReportsEach) {
    const FlashPart* small = &FLASH_CATALOGUE[0];  // 64 KiB: one section
    const FlashPart* large = &FLASH_CATALOGUE[4];  // 512 KiB: two sections
    const VerifyCase cases[] = {
        {small, true, false, 0, "Section 1  Pass\n", STATUS_OK, 8192},
        {small, false, true, 0, "Section 1  Fail\n", ERR_DATA_MISMATCH, 8192},
        {large, true, true, 0, "Section 1  Pass\nSection 2  Pass\n", STATUS_OK, 16384},
        {large, false, true, 0, "Section 1  Fail\nSection 2  Pass\n", ERR_DATA_MISMATCH, 16384},
        {large, true, false, 0, "Section 1  Pass\nSection 2  Fail\n", ERR_DATA_MISMATCH, 16384},
        // A failed read counts as a mismatch and section 2 is still checked.
        {large, true, true, 100, "Section 1  Fail\nSection 2  Pass\n", ERR_DATA_MISMATCH,
         100 + 8192},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::fill(flash.begin(), flash.end(), 0xFF);
        if (c.image_1) {
            store_image(0);
        }
        if (c.image_2) {
            store_image(0x10000);
        }
        if (c.fail_at != 0) {
            fail_once_after(c.fail_at);
        }
        clear_log();
        out.text.clear();
        EXPECT_EQ(verify_flash(*c.part, buffer.data()), c.result);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(commands_with(OP_READ, MEM_SPACE_FLASH).size(), c.reads);
    }
}

// The buffer holds what was read last, and validation prints its own lines
// between the section number and the result word.
TEST_F(VerifyFlashTest, ValidationLinesSitBeforeTheResultWord) {
    store_image(0x10000);
    flash[0x10000 + image.size()] = 0x5A;  // beyond the image: never examined
    verbose_raise();
    EXPECT_EQ(verify_flash(FLASH_CATALOGUE[1], buffer.data()), ERR_DATA_MISMATCH);
    const std::string& text = out.text;
    EXPECT_EQ(text.rfind("Section 1  Fail\nSection 2  \ntcs ", 0), 0u) << text;
    EXPECT_NE(text.find("\nccrc "), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 5), "Pass\n");
    EXPECT_TRUE(std::equal(image.begin(), image.end(), buffer.begin()));
}

}  // namespace
}  // namespace korvfw
