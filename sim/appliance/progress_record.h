// The progress record as the appliance's user interface reads it: the stage
// letter and the number between the first and the second colon; whatever
// follows the second colon is ignored.
#pragma once
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace applsim {

struct ProgressRecord {
    char stage = 0;
    int value = 0;
    bool operator==(const ProgressRecord&) const = default;
    std::string text() const { return std::string(1, stage) + ":" + std::to_string(value); }
};

inline std::optional<ProgressRecord> parse_progress_record(std::string_view bytes)
{
    if (bytes.size() < 4 || bytes[1] != ':') {
        return std::nullopt;
    }
    std::string_view rest = bytes.substr(2);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    std::string number(rest.substr(0, colon));
    char* end = nullptr;
    long value = strtol(number.c_str(), &end, 10);
    if (end == nullptr || *end != '\0') {
        return std::nullopt;
    }
    return ProgressRecord{bytes[0], static_cast<int>(value)};
}

}  // namespace applsim
