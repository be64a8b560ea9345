#include "sim/measure/markdown.h"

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
    return path.size() > 1 && path[0] == '/' ? path.substr(1) : path;
}

std::string table_row(const std::vector<std::string>& cells)
{
    std::string row = "| ";
    row.append(joined(cells, " | "));
    row.append(" |");
    return row;
}

}  // namespace applsim
