// A second, deliberately plain statement of the key-value grammar, written
// from the grammar rather than from the library: the fuzz targets compare
// the library's answers with it on every input.
#pragma once
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace model {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Blanks off both ends, then one pair of enclosing double quotes when at
// least two characters remain.
inline std::string trim(const std::string& text)
{
    size_t begin = 0;
    while (begin < text.size() && is_blank(text[begin])) {
        ++begin;
    }
    size_t end = text.size();
    while (end > begin && is_blank(text[end - 1])) {
        --end;
    }
    std::string kept = text.substr(begin, end - begin);
    if (kept.size() >= 2 && kept.front() == '"' && kept.back() == '"') {
        kept = kept.substr(1, kept.size() - 2);
    }
    return kept;
}

// The lines as a line reader returns them: each with its newline, the last
// one possibly without.
inline std::vector<std::string> lines(const std::string& content)
{
    std::vector<std::string> result;
    size_t start = 0;
    while (start < content.size()) {
        size_t newline = content.find('\n', start);
        size_t end = newline == std::string::npos ? content.size() : newline + 1;
        result.push_back(content.substr(start, end - start));
        start = end;
    }
    return result;
}

struct LineFields {
    bool match = false;
    bool has_value = false;
    std::string value;  // trimmed
};

// One line, as the C functions see it (up to its first NUL), against a key.
inline LineFields analyze(const std::string& raw_line, const std::string& key)
{
    const std::string line = fuzz::c_text(raw_line);
    LineFields f;
    if (line.empty() || line[0] == ';' || line[0] == '#') {
        return f;
    }
    const size_t start = line.find_first_not_of('=');
    if (start == std::string::npos) {
        return f;
    }
    const size_t equals = line.find('=', start);
    const std::string key_field = line.substr(start, equals == std::string::npos ? std::string::npos : equals - start);
    f.match = trim(key_field) == key;
    if (equals == std::string::npos) {
        return f;
    }
    // The value: the first non-empty field after that "=", fields split at
    // newlines.
    const std::string rest = line.substr(equals + 1);
    size_t p = 0;
    while (p <= rest.size()) {
        size_t newline = rest.find('\n', p);
        std::string field = rest.substr(p, newline == std::string::npos ? std::string::npos : newline - p);
        if (!field.empty()) {
            f.has_value = true;
            f.value = trim(field);
            break;
        }
        if (newline == std::string::npos) {
            break;
        }
        p = newline + 1;
    }
    return f;
}

// Where the first line that carries `key` ends (just past its newline), or
// npos when no line does.
inline size_t first_match_end(const std::string& content, const std::string& key)
{
    size_t end = 0;
    for (const std::string& line : lines(content)) {
        end += line.size();
        if (analyze(line, key).match) {
            return end;
        }
    }
    return std::string::npos;
}

struct Lookup {
    long long result = 0;  // value length + 1, 0 when not found
    std::string value;     // the value that gave the result
    bool copied = false;   // whether that value reaches a big enough buffer
};

// The reader: the first matching line decides, or with `last_match` every
// matching line in turn; a match without a value stops all copying.
inline Lookup get(const std::string& content, const std::string& key, bool last_match)
{
    Lookup l;
    bool may_copy = true;
    for (const std::string& line : lines(content)) {
        const LineFields f = analyze(line, key);
        if (!f.match) {
            continue;
        }
        if (!f.has_value) {
            may_copy = false;
        } else {
            l.result = static_cast<long long>(f.value.size()) + 1;
            l.value = f.value;
            l.copied = may_copy;
        }
        if (!last_match) {
            break;
        }
    }
    return l;
}

// The key as the rewritten line keeps it: the text after any leading "="
// up to the next "=", without the newline of a line that has no "=".
inline std::string key_text(const std::string& raw_line)
{
    const std::string line = fuzz::c_text(raw_line);
    const size_t start = line.find_first_not_of('=') == std::string::npos ? line.size() : line.find_first_not_of('=');
    const size_t equals = line.find('=', start);
    std::string text = line.substr(start, equals == std::string::npos ? std::string::npos : equals - start);
    if (equals == std::string::npos && !text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// The writer's two formats: "%s=%s\n" and the message file's "%s=\"%s\"\n".
inline std::string entry(const std::string& key, const std::string& value, bool quoted)
{
    return quoted ? key + "=\"" + value + "\"\n" : key + "=" + value + "\n";
}

inline std::string rewrite(const std::string& content, const std::string& key, const std::string& value,
                           bool quoted)
{
    std::string out;
    bool replaced = false;
    char last = '\n';
    for (const std::string& line : lines(content)) {
        last = line.back();
        if (!analyze(line, key).match) {
            out += line;
        } else if (!replaced) {
            replaced = true;
            out += entry(key_text(line), value, quoted);
        }
    }
    if (!replaced) {
        if (last != '\n') {
            out += '\n';
        }
        out += entry(key, value, quoted);
    }
    return out;
}

}  // namespace model
