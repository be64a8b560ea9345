// The BIOS image files of simulated packages carry their ROM ID in a header
// line, so that the flash tool stand-ins report the version of the image they
// are given (for example after "bios100.ROM" has replaced "bios.ROM").
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace standin {

// "VEXA-SIM-BIOS ROM_ID=<id>\n" followed by filler up to `size` bytes.
std::string bios_rom_content(long long id, size_t size = 4096);
// The ROM ID of an image's content; nullopt when it carries none.
std::optional<long long> bios_rom_id(std::string_view content);

// ROOT/.sim/state name of the ROM ID the last successful flash installed.
inline constexpr std::string_view kInstalledBiosState = "bios.installed";

}  // namespace standin
