// SPDX-License-Identifier: Apache-2.0
// What the benchmarks run the tool on: their controller and the image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flash/catalogue.h"
#include "image/image.h"
#include "image_builder.h"
#include "pci/controller_table.h"
#include "sim/model/controller.h"

namespace korvfw::bench {

// A supported controller, running an older version than the image, with an
// erased chip of the named part.
inline sim::ControllerSetup bench_controller(PciLocation at, const char* part) {
    sim::ControllerSetup setup;
    setup.location = at;
    setup.vendor_id = SUPPORTED_CONTROLLER_IDS[0].vendor_id;
    setup.device_id = SUPPORTED_CONTROLLER_IDS[0].device_id;
    setup.running_version = {{0x12, 0x05, 0x16, 0x00, 0x01, 0x03}};
    setup.running_version_given = true;
    setup.flash_part = find_flash_part_by_name(part);
    setup.flash.assign(flash_part_bytes(*setup.flash_part), 0xFF);
    return setup;
}

// A folder of its own holding the image file, current while it lives.
class ImageFolder {
  public:
    ImageFolder() {
        char name[] = "/tmp/korvfw-bench-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = name;
        korvimg::ImageRecipe recipe;
        recipe.version = {{0x12, 0x05, 0x16, 0x00, 0x01, 0x04}};
        recipe.code_size = 60000;
        recipe.pad_to = IMAGE_BUFFER_SIZE;
        std::vector<std::uint8_t> image;
        std::string error;
        if (!korvimg::build_image(recipe, image, error)) {
            std::fprintf(stderr, "image: %s\n", error.c_str());
            std::exit(1);
        }
        std::ofstream(path_ / "fw.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~ImageFolder() {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(path_);
    }

  private:
    std::filesystem::path path_, previous_;
};

}  // namespace korvfw::bench
