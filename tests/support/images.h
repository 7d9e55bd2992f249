// SPDX-License-Identifier: Apache-2.0
// Valid firmware images for tests, made by korvimg's builder: the one place a
// test turns a recipe into image bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image_builder.h"

namespace korvfw::test {

// The version written "YYMMDD_xx_xx_xx", as korvimg takes it.
inline FirmwareVersion version_of(const std::string& text) {
    FirmwareVersion version{};
    EXPECT_TRUE(korvimg::parse_version(text, version)) << text;
    return version;
}

// What a test's image varies; the rest of the recipe is the builder's
// default. Written with designated initializers: {.version = v, .seed = 3}.
struct TestImage {
    FirmwareVersion version{};
    std::size_t code_size = korvimg::ImageRecipe{}.code_size;
    std::uint32_t seed = korvimg::ImageRecipe{}.seed;
    std::size_t pad_to = korvimg::ImageRecipe{}.pad_to;
};

// The image of `wanted`; one the builder refuses fails the test.
inline std::vector<std::uint8_t> image_bytes(const TestImage& wanted) {
    korvimg::ImageRecipe recipe;
    recipe.version = wanted.version;
    recipe.code_size = wanted.code_size;
    recipe.seed = wanted.seed;
    recipe.pad_to = wanted.pad_to;
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(korvimg::build_image(recipe, bytes, error)) << error;
    return bytes;
}

// The same image as the contents of a file.
inline std::string image_file(const TestImage& wanted) {
    const std::vector<std::uint8_t> bytes = image_bytes(wanted);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace korvfw::test
