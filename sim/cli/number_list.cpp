/*
 * Parses the comma-separated number lists and the single bounded counts that command options take,
 * and refuses malformed text instead of reading some other number from it.
 */
#include "sim/cli/number_list.h"

#include <cstdio>

namespace applsim {

bool parse_number_list(const std::string& text, size_t limit, std::set<size_t>* numbers)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t first = 0;
        size_t last = 0;
        char dash = 0;
        // Example: "10-12" gives 3 fields with dash '-' and inserts 10, 11 and 12, while "7" gives
        // 1 field. "7-" or "7x" gives 2 fields and is refused. Text after a complete range is not
        // checked, and a reversed range such as "5-3" inserts nothing.
        int fields = sscanf(item.c_str(), "%zu%c%zu", &first, &dash, &last);
        if (fields == 1) {
            last = first;
        } else if (fields != 3 || dash != '-') {
            return false;
        }
        // Numbers at or above limit are dropped silently; they are not an error.
        for (size_t n = first; n <= last && n < limit; ++n) {
            numbers->insert(n);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return !numbers->empty();
}

bool parse_count(const std::string& text, long least, long most, long* value)
{
    // Allowing at most nine digits keeps the value below one billion, so stol can neither overflow
    // a long nor throw.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    long number = std::stol(text);
    if (number < least || number > most) {
        return false;
    }
    *value = number;
    return true;
}

}  // namespace applsim
