/*
 * Builds the Markdown text that the measurement documents share. cell_escape makes text safe
 * inside a table cell, and code and table_row build on it to make code spans and whole rows.
 * replace_marked_part places a generated part between two marker lines of an existing document,
 * and write_marked_part does the same to a file through the host file helpers.
 */
#include "sim/measure/markdown.h"

#include "sim/host/host_files.h"

namespace applsim {

std::string joined(const std::vector<std::string>& words, const std::string& separator)
{
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            text.append(separator);
        }
        text.append(words[i]);
    }
    return text;
}

std::string cell_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // A pipe would end the cell early, so it is escaped; a newline would end the table row, so
        // it becomes a blank.
        if (c == '|') {
            out += "\\|";
        } else if (c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string code(const std::string& text)
{
    std::string span = "`";
    span.append(cell_escape(text));
    span.push_back('`');
    return span;
}

std::string short_path(const std::string& path)
{
    // Only a leading slash is dropped, and only when something follows it: "/" stays "/", and
    // "zImage" is left as it is.
    return path.size() > 1 && path[0] == '/' ? path.substr(1) : path;
}

std::string table_row(const std::vector<std::string>& cells)
{
    std::string row = "| ";
    row.append(joined(cells, " | "));
    row.append(" |");
    return row;
}

std::string replace_marked_part(const std::optional<std::string>& existing, const std::string& generated,
                                const std::string& begin_marker, const std::string& end_marker,
                                const std::string& title)
{
    // The part ends with the end marker and a newline, so whatever follows it starts on a fresh
    // line.
    std::string part = begin_marker + "\n" + generated + end_marker + "\n";
    if (existing) {
        size_t begin = existing->find(begin_marker);
        size_t end = existing->find(end_marker);
        // Each find takes the first occurrence, and the end must lie after the begin; otherwise
        // the document is treated as one without the part.
        if (begin != std::string::npos && end != std::string::npos && end > begin) {
            // The rest of the end marker's line goes too: "A\nB\nE x\nC" with markers "B" and "E"
            // gives "A\n", then the part, then "C".
            size_t after = existing->find('\n', end);
            return existing->substr(0, begin) + part +
                   (after == std::string::npos ? std::string() : existing->substr(after + 1));
        }
        // A document without this part yet keeps its text; the part goes
        // at its end.
        if (!existing->empty()) {
            // Exactly one blank line separates the old text from the part: one extra newline if
            // the text already ends in one, two if it does not.
            return *existing + (existing->back() == '\n' ? "\n" : "\n\n") + part;
        }
    }
    // Reached when there is no document or it is empty.
    return "# " + title + "\n\n" + part;
}

bool write_marked_part(const std::string& path, const std::string& generated, const std::string& begin_marker,
                       const std::string& end_marker, const std::string& title)
{
    return write_file(path, replace_marked_part(read_file(path), generated, begin_marker, end_marker, title));
}

}  // namespace applsim
