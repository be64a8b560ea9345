// Text helpers for comparing output.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// The lines of `text`, without their line ends; a last line without one
// counts, an empty text has none.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// `parts` with `separator` between them.
inline std::string joined(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : separator) + part;
    }
    return text;
}

// The line of a checksum list ("<checksum> <size> <file> ...") for the file
// `name`: the one whose third word is `name` exactly, without its line end.
inline std::optional<std::string> checksum_list_line(const std::string& list, const std::string& name)
{
    for (const std::string& line : lines(list)) {
        std::istringstream words(line);
        std::string checksum, size, listed;
        if (words >> checksum >> size >> listed && listed == name) {
            return line;
        }
    }
    return std::nullopt;
}

}  // namespace test_support
