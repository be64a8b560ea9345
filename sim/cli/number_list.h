// The number lists of the measurement commands' options ("--points 3,7,10-12",
// "--states 0-40").
#pragma once
#include <cstddef>
#include <set>
#include <string>

namespace applsim {

// "3,7,10-12" -> {3, 7, 10, 11, 12}, leaving out numbers from `limit` on;
// false when the text does not parse or names no number below `limit`.
bool parse_number_list(const std::string& text, size_t limit, std::set<size_t>* numbers);

}  // namespace applsim
