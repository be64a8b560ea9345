/*
 * Carries report lines between processes: report_line escapes the value, caps the line at PIPE_BUF
 * bytes and writes it in one call, and ReportReader splits what it reads at newlines and unescapes
 * each value into an ordered key/value list that values, value and has search.
 */
#include "sim/appliance/run_report.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace applsim {

namespace {

std::string escape(const std::string& value)
{
    std::string out;
    for (unsigned char c : value) {
        // Percent itself, every control byte (newline among them) and every byte from 0x7F up
        // become %XX, so a value never ends its line early: "a\nb" becomes "a%0Ab".
        if (c == '%' || c == '\n' || c < 0x20 || c >= 0x7F) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string unescape(const std::string& value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            out += static_cast<char>(strtol(value.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

}  // namespace

void report_line(int fd, const std::string& key, const std::string& value)
{
    std::string line = key + " " + escape(value);
    // PIPE_BUF - 1 leaves room for the newline, so the whole line is at most PIPE_BUF bytes, which
    // a pipe writes in one piece.
    if (line.size() > PIPE_BUF - 1) {
        line.resize(PIPE_BUF - 1);  // stays atomic; only overlong error texts are cut
    }
    line += "\n";
    while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

bool ReportReader::read_some(int fd)
{
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    // EINTR or EAGAIN means nothing came this time, not that the writers are gone, so the caller
    // keeps reading.
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    if (n == 0) {
        return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    size_t nl;
    // A line whose newline has not arrived yet stays in pending_ until a later read completes it.
    while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : unescape(line.substr(space + 1));
        lines_.emplace_back(key, value);
    }
    return true;
}

std::vector<std::string> ReportReader::values(const std::string& key) const
{
    std::vector<std::string> out;
    for (const auto& [k, v] : lines_) {
        if (k == key) {
            out.push_back(v);
        }
    }
    return out;
}

std::string ReportReader::value(const std::string& key, const std::string& fallback) const
{
    std::string found = fallback;
    for (const auto& [k, v] : lines_) {
        if (k == key) {
            found = v;
        }
    }
    return found;
}

bool ReportReader::has(const std::string& key) const
{
    for (const auto& entry : lines_) {
        if (entry.first == key) {
            return true;
        }
    }
    return false;
}

}  // namespace applsim
