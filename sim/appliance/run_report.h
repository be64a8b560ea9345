// The channel on which the supervisor and the namespace's init tell the host
// how a run went: one "key value" line per fact, written with single write()
// calls below PIPE_BUF so lines of the two writers never mix.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace applsim {

// Writes one line; `value` may hold any bytes (escaped on the way).
void report_line(int fd, const std::string& key, const std::string& value = "");

// Collects lines from the read end as they come in.
class ReportReader {
public:
    // Reads what is available; false once the writers are all gone.
    bool read_some(int fd);
    const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }
    std::vector<std::string> values(const std::string& key) const;
    std::string value(const std::string& key, const std::string& fallback = "") const;  // the last one
    bool has(const std::string& key) const;

private:
    std::string pending_;
    std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace applsim
