// The flash parts a simulated controller can have fitted: the simulator's own
// copy of the catalogue's names, ID reads and sizes.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvfw::sim {

struct SimFlashPart {
    const char* name;
    std::uint8_t id_opcode;
    std::uint8_t id_parameter;
    std::uint8_t id[3];  // id[2] == 0xFF: the catalogue leaves the third byte open
    std::uint32_t size;  // chip_units * 4096 bytes
};

inline constexpr int SIM_FLASH_PART_COUNT = 23;
extern const SimFlashPart SIM_FLASH_PARTS[SIM_FLASH_PART_COUNT];

// The part of that exact name, or nullptr.
const SimFlashPart* find_sim_flash_part(std::string_view name);

}  // namespace korvfw::sim
