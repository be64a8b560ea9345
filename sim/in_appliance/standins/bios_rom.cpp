/*
 * Builds and parses the simulated BIOS image format: bios_rom_content writes a header line
 * carrying the ROM ID and then filler, and bios_rom_id reads the ID back from such content.
 */
#include "sim/in_appliance/standins/bios_rom.h"

#include "sim/in_appliance/standins/standin_protocol.h"

namespace standin {

namespace {
constexpr std::string_view kHeader = "VEXA-SIM-BIOS ROM_ID=";
}

std::string bios_rom_content(long long id, size_t size)
{
    std::string content = std::string(kHeader) + std::to_string(id) + "\n";
    // Filler that is not all zeros, so samples of the image differ by place.
    for (size_t i = content.size(); i < size; ++i) {
        content += static_cast<char>('A' + (i * 7 + static_cast<size_t>(id)) % 26);
    }
    return content;
}

std::optional<long long> bios_rom_id(std::string_view content)
{
    if (content.substr(0, kHeader.size()) != kHeader) {
        return std::nullopt;
    }
    std::string_view rest = content.substr(kHeader.size());
    // With no newline, end is npos and the ID runs to the end of the content.
    size_t end = rest.find('\n');
    long long id = to_number(rest.substr(0, end), -1);
    if (id < 0) {
        return std::nullopt;
    }
    return id;
}

}  // namespace standin
