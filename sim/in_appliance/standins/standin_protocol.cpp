#include "sim/in_appliance/standins/standin_protocol.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace standin {

std::string escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            // Other control bytes become four characters in uppercase hex, e.g. byte 0x01 becomes
            // "\x01"; bytes from 0x80 up pass through unchanged.
            if (c < 0x20 || c == 0x7F) {
                char hex[5];
                snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Keeps empty fields: "a\t\tb" gives "a", "", "b", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Lines without their newline; a last line without one still counts, an
// empty text has none.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines = split(text, '\n');
    // Only one trailing empty part is dropped, so "a\n" gives one line but "a\n\n" gives "a" and
    // an empty line.
    if (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

}  // namespace

std::string unescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A lone backslash at the very end is kept as it is.
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        char next = text[++i];
        switch (next) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'x':
            // Accepts hex digits in either case; "\x" without two hex digits after it stays as the
            // literal "\x".
            if (i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
                out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
                i += 2;
            } else {
                out += "\\x";
            }
            break;
        // Covers "\\" and any unknown escape: the backslash is dropped and the next character
        // kept.
        default: out += next; break;
        }
    }
    return out;
}

long long to_number(std::string_view text, long long fallback)
{
    std::string copy(text);
    if (copy.empty()) {
        return fallback;
    }
    char* end = nullptr;
    long long value = strtoll(copy.c_str(), &end, 10);
    // The whole text must be digits after an optional sign: "12" gives 12, "12 " and "abc" give
    // the fallback.
    return (end == copy.c_str() || *end != '\0') ? fallback : value;
}

std::string control_text(const StandinBehaviour& behaviour)
{
    std::string text;
    auto add = [&text](std::string_view key, std::string_view value) {
        text.append(key).append("=").append(escape(value)).append("\n");
    };
    add("exit_code", std::to_string(behaviour.exit_code));
    // Output is written only when set, so an empty configured output still differs from none.
    if (behaviour.has_output) {
        add("output", behaviour.output);
    }
    add("delay_ms", std::to_string(behaviour.delay_ms));
    add("fail_on_call", std::to_string(behaviour.fail_on_call));
    add("fail_exit_code", std::to_string(behaviour.fail_exit_code));
    // Extra settings are written in their stored order, so a repeated key keeps its last value on
    // parsing.
    for (const auto& [key, value] : behaviour.extra) {
        add(key, value);
    }
    return text;
}

StandinBehaviour parse_control(std::string_view text)
{
    StandinBehaviour behaviour;
    for (std::string_view line : lines_of(text)) {
        // Only the first '=' splits, so a value may itself hold '='; lines without a key are
        // passed over.
        size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            continue;
        }
        std::string_view key = line.substr(0, equals);
        std::string value = unescape(line.substr(equals + 1));
        if (key == "exit_code") {
            behaviour.exit_code = static_cast<int>(to_number(value, 0));
        } else if (key == "output") {
            behaviour.output = value;
            behaviour.has_output = true;
        } else if (key == "delay_ms") {
            behaviour.delay_ms = static_cast<int>(to_number(value, 0));
        } else if (key == "fail_on_call") {
            behaviour.fail_on_call = static_cast<int>(to_number(value, 0));
        } else if (key == "fail_exit_code") {
            // An unparsable fail_exit_code falls back to 1, unlike the other numbers, which fall
            // back to 0.
            behaviour.fail_exit_code = static_cast<int>(to_number(value, 1));
        } else {
            // Unknown keys are kept with duplicates, in file order, for has_extra and extra_value.
            behaviour.extra.emplace_back(std::string(key), value);
        }
    }
    return behaviour;
}

bool has_extra(const StandinBehaviour& behaviour, std::string_view key)
{
    for (const auto& entry : behaviour.extra) {
        if (entry.first == key) {
            return true;
        }
    }
    return false;
}

std::string extra_value(const StandinBehaviour& behaviour, std::string_view key, std::string_view fallback)
{
    // The last setting of a key wins, as when a file is appended to.
    for (auto it = behaviour.extra.rbegin(); it != behaviour.extra.rend(); ++it) {
        if (it->first == key) {
            return it->second;
        }
    }
    return std::string(fallback);
}

std::string call_record(std::string_view cwd, const std::vector<std::string>& argv)
{
    std::string record = escape(cwd);
    for (const std::string& arg : argv) {
        record += '\t';
        record += escape(arg);
    }
    record += '\n';
    return record;
}

std::vector<StandinCall> parse_calls(std::string_view text)
{
    std::vector<StandinCall> calls;
    for (std::string_view line : lines_of(text)) {
        std::vector<std::string_view> fields = split(line, '\t');
        StandinCall call;
        // split always yields at least one field, so fields[0] exists even for an empty line.
        call.cwd = unescape(fields[0]);
        for (size_t i = 1; i < fields.size(); ++i) {
            call.argv.push_back(unescape(fields[i]));
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

std::string order_record(std::string_view tool, long pid, long parent_pid, std::string_view cwd,
                         const std::vector<std::string>& argv)
{
    return escape(tool) + "\t" + std::to_string(pid) + "\t" + std::to_string(parent_pid) + "\t" +
           call_record(cwd, argv);
}

std::vector<StandinOrderedCall> parse_order(std::string_view text)
{
    std::vector<StandinOrderedCall> calls;
    for (std::string_view line : lines_of(text)) {
        std::vector<std::string_view> fields = split(line, '\t');
        // Fewer than four fields means the tool, both process ids and the working directory are
        // not all there.
        if (fields.size() < 4) {
            continue;  // a line cut short by a tool killed as it wrote
        }
        StandinOrderedCall entry;
        entry.tool = unescape(fields[0]);
        // A process id that is not a number reads as 0.
        entry.pid = to_number(fields[1], 0);
        entry.parent_pid = to_number(fields[2], 0);
        entry.call.cwd = unescape(fields[3]);
        for (size_t i = 4; i < fields.size(); ++i) {
            entry.call.argv.push_back(unescape(fields[i]));
        }
        calls.push_back(std::move(entry));
    }
    return calls;
}

std::string time_record(uint64_t index, int64_t start_ns, int64_t end_ns)
{
    return std::to_string(index) + '\t' + std::to_string(start_ns) + '\t' + std::to_string(end_ns) + '\n';
}

void apply_times(std::string_view text, std::vector<StandinCall>* calls)
{
    for (std::string_view line : lines_of(text)) {
        std::vector<std::string_view> fields = split(line, '\t');
        if (fields.size() != 3) {
            continue;
        }
        long long index = to_number(fields[0], -1);
        long long start = to_number(fields[1], -1);
        long long end = to_number(fields[2], -1);
        // The index counts lines of the call records from 0; an index past the calls read, a
        // negative field or an end before its start leaves the call's times unset.
        if (index < 0 || static_cast<unsigned long long>(index) >= calls->size() || start < 0 || end < start) {
            continue;
        }
        StandinCall& call = (*calls)[static_cast<size_t>(index)];
        call.start_ns = start;
        call.end_ns = end;
    }
}

std::string sfdisk_line(std::string_view device, uint64_t start, uint64_t sectors, unsigned type,
                        std::string_view type_name)
{
    // The end sector is inclusive: start 2048 with 4980480 sectors ends at 4982527; zero sectors
    // end at the start.
    uint64_t end = sectors == 0 ? start : start + sectors - 1;
    char line[512];
    // The device is padded to 12 columns, the type is printed in lowercase hex (0xfd as "fd"), and
    // a line longer than the buffer is cut short.
    snprintf(line, sizeof line, "%-12.*s %10" PRIu64 " %10" PRIu64 " %10" PRIu64 "  %x  %.*s",
             static_cast<int>(device.size()), device.data(), start, end, sectors, type,
             static_cast<int>(type_name.size()), type_name.data());
    return line;
}

}  // namespace standin
