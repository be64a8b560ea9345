// The package's checksum list judged line by line with the checksum
// check's rules: each line's file, checksum, size and sample, and the totals
// line, with the field that differs named, where the check itself would only
// stop at the first difference.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace applsim {

struct ListLine {
    std::string text;
    bool unreadable = false;  // over the line limit, or holding a NUL byte
};

// The lines of a list's text; a last line without its newline counts.
std::vector<ListLine> split_list(const std::string& content);

// What one line came to in one list.
struct LineFinding {
    bool read = true;     // false: after the totals line, the check never reads it
    bool totals = false;  // the totals line
    std::string path;     // the file a checksum line lists
    std::string failure;  // empty: it matches
};

// Which listed names the update puts where the list is checked; the package
// list itself is judged against every file of the package.
using PlacedTest = std::function<bool(const std::string&)>;

// Walks `lines` as one list the way the check does, against the files of
// `dir`; one finding per line.
std::vector<LineFinding> check_list(const std::vector<const ListLine*>& lines, const std::string& dir,
                                    const PlacedTest& placed);

// The install's lookup of an image in the package list: the indexes of the
// lines that "grep -i" finds with any of `names` as a basic regular
// expression.
std::vector<size_t> lines_naming(const std::vector<ListLine>& lines, const std::vector<std::string>& names);

}  // namespace applsim
