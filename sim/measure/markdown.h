// Text helpers of the measurement documents (docs/interruptions.md and the
// tables that follow its form): table cells, code spans, joined lists.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace applsim {

// `words` with `separator` between them.
std::string joined(const std::vector<std::string>& words, const std::string& separator);
// A table cell's text: "|" escaped, line breaks turned into blanks.
std::string cell_escape(const std::string& text);
// A code span inside a table cell.
std::string code(const std::string& text);
// "/zImage" -> "zImage": a path inside a partition as the tables name it.
std::string short_path(const std::string& path);
// A generated document part written between two marker lines: `existing`
// with what lies between its markers replaced by `generated`, so that the
// text around a table stays as it was written; a document without the
// markers keeps its text and gains the part at its end; no document: a new
// one of `title` around it.
std::string replace_marked_part(const std::optional<std::string>& existing, const std::string& generated,
                                const std::string& begin_marker, const std::string& end_marker,
                                const std::string& title);
// The same done to the file at `path` (made when missing); false with errno
// when it cannot be written.
bool write_marked_part(const std::string& path, const std::string& generated, const std::string& begin_marker,
                       const std::string& end_marker, const std::string& title);

// "| a | b |": one table row of cells that are escaped already.
std::string table_row(const std::vector<std::string>& cells);

}  // namespace applsim
