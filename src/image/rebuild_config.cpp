// SPDX-License-Identifier: Apache-2.0
// Kept apart from the rebuild itself so that the rebuild links without the
// settings tables.
#include "config/config.h"
#include "image/rebuild.h"

namespace korvfw {

std::unique_ptr<std::uint8_t[]> rebuild_image(const std::uint8_t* source, std::size_t source_length,
                                              StatusCode* why) {
    return rebuild_image_with(source, source_length, register_overrides, REGISTER_OVERRIDE_COUNT,
                              config_new_file() == 1, why);
}

}  // namespace korvfw
