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

// One whole decimal number from `least` to `most` ("--jobs 4"); false for
// anything else (a sign, blanks, other characters, nothing, out of range),
// so that a mistyped option is refused instead of read as some other number.
bool parse_count(const std::string& text, long least, long most, long* value);

}  // namespace applsim
