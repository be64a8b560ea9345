// Text helpers for comparing output.
#pragma once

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

}  // namespace test_support
