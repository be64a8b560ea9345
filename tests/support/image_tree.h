// Comparing a partition's content read back from its image.
#pragma once

#include "sim/appliance/fs_image.h"

#include <string>

namespace test_support {

// Where a partition's content `after` differs from `expected`, by path
// ("+" added, "~" changed, "-" missing): enough to see what went wrong
// without the whole content of both.
inline std::string tree_differences(const applsim::ImageTree& after, const applsim::ImageTree& expected)
{
    std::string out;
    auto add = [&out](char mark, const std::string& path) {
        if (!out.empty()) {
            out += ' ';
        }
        out += mark;
        out += path;
    };
    for (const auto& [path, content] : after) {
        auto found = expected.find(path);
        if (found == expected.end()) {
            add('+', path);
        } else if (found->second != content) {
            add('~', path);
        }
    }
    for (const auto& [path, content] : expected) {
        if (after.find(path) == after.end()) {
            add('-', path);
        }
    }
    return out;
}

}  // namespace test_support
