// The key lookup command's lookup on any file text: the first input line is
// the key, the rest the file, read as a configuration file or as a BIOS
// tool's saved output. At most one line is printed, and it is the value
// the grammar gives.
#include "fuzz/fuzz_support.h"
#include "fuzz/key_value_model.h"
#include "tools/key_lookup.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The tool output form: "KEY", optional blanks, ":" or "=", then the value
// trimmed of blanks; lines with nothing after the separator are skipped.
bool tool_value(const std::string& content, const std::string& key, std::string& value)
{
    for (const std::string& raw : model::lines(content)) {
        const std::string line = fuzz::c_text(raw);
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line.compare(p, key.size(), key) != 0) {
            continue;
        }
        p += key.size();
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) {
            ++p;
        }
        if (p == line.size() || (line[p] != ':' && line[p] != '=')) {
            continue;
        }
        ++p;
        size_t end = line.size();
        while (p < end && is_blank(line[p])) {
            ++p;
        }
        while (end > p && is_blank(line[end - 1])) {
            --end;
        }
        if (end > p) {
            value = line.substr(p, end - p);
            return true;
        }
    }
    return false;
}

// A read error part way through the file: a value is printed only from a
// line read whole before the error, never from a line the error cut.
void check_read_error(const std::string& content, const std::string& key, size_t fail_at)
{
    if (fail_at >= content.size()) {
        return;
    }
    std::string expected;
    bool found = false;
    const size_t decided_at = model::first_match_end(content, key);
    if (decided_at <= fail_at) {
        // Only a key-value line read whole can give the value: the tool
        // form needs the whole file, to know that no key-value line names
        // the key.
        const model::Lookup l = model::get(content, key, false);
        if (l.result > 0) {
            expected = l.value;
            found = true;
        }
    }
    fuzz::MemoryStream in(content, fail_at);
    fuzz::OutputStream out;
    const int result = key_lookup_print(in.get(), key.c_str(), out.get());
    if (found) {
        FUZZ_CHECK(result == 1);
        FUZZ_CHECK(out.text() == expected + "\n");
    } else {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(out.text().empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto [key_line, content] = fuzz::split_first_line(fuzz::bytes(data, size));
    const std::string key = fuzz::c_text(key_line);
    if (key.empty()) {
        return 0;  // the command refuses an empty key before it reads
    }

    std::string expected;
    bool found = true;
    const model::Lookup l = model::get(content, key, false);
    if (l.result > 0) {
        expected = l.value;
    } else {
        // A key-value line without a value means no value at all.
        found = model::first_match_end(content, key) == std::string::npos && tool_value(content, key, expected);
    }

    {
        fuzz::MemoryStream in(content);
        fuzz::OutputStream out;
        const int result = key_lookup_print(in.get(), key.c_str(), out.get());
        if (!found) {
            FUZZ_CHECK(result == 0);
            FUZZ_CHECK(out.text().empty());
        } else {
            FUZZ_CHECK(result == 1);
            // Exactly one line: callers read only the first.
            FUZZ_CHECK(out.text() == expected + "\n");
        }
    }

    // Read errors in the middle and just before the end of the file.
    check_read_error(content, key, content.size() / 2);
    if (!content.empty()) {
        check_read_error(content, key, content.size() - 1);
    }
    return 0;
}
