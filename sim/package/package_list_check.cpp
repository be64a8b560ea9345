/*
 * Judges a checksum list line by line. split_list cuts the text into lines and flags those over
 * the length limit or holding a NUL byte. check_list walks them in order, keeping 32-bit running
 * sums of the sizes, sample positions and sample values of the checksum lines, which the first "#"
 * line must repeat; every line after that one is marked unread. Each checksum line is parsed, its
 * path kept inside the directory, and its file required to exist and to be placed by the update;
 * the line is then rebuilt from the file with package_checksum_line and compared field by field.
 * lines_naming is a separate grep-like lookup over the same lines.
 */
#include "sim/package/package_list_check.h"

#include "lib/cksum.h"
#include "sim/host/host_files.h"
#include "sim/package/package_builder.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace applsim {

namespace {

// A number word of a list: an optional minus and decimal digits.
std::optional<long long> list_number(const std::string& word)
{
    // A leading minus is skipped before the digit test, so "-12" gives -12, while "-", "", "+5"
    // and "1.0" give none.
    size_t digits = word.rfind('-', 0) == 0 ? 1 : 0;
    if (word.size() == digits || word.find_first_not_of("0123456789", digits) != std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(word);
}

// The words of a totals line after its "#", each cut at the number limit
// with its rest read as the next word, as the check reads them.
std::vector<std::string> list_words(const std::string& text)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        size_t length = 0;
        // A run longer than CKSUM_NUMBER_WORD_MAX is cut at the limit, and its rest starts a new
        // word on the next pass, so one long run yields two or more words.
        while (length < CKSUM_NUMBER_WORD_MAX && i + length < text.size() && text[i + length] != ' ' &&
               text[i + length] != '\t') {
            ++length;
        }
        words.push_back(text.substr(i, length));
        i += length;
    }
    return words;
}

// A name that stays inside the list's directory, as the check demands.
bool names_file_inside(const std::string& name)
{
    if (name.rfind('/', 0) == 0) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        // Each part between slashes is compared whole with "..": "a/../b" and "../b" leave the
        // directory, while "a/..b" and "..." stay inside, and the empty part of "a//b" passes.
        if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

// The running sums a totals line must repeat; 32-bit like the check's.
struct ListSums {
    // A listed number cast into these wraps modulo 2^32, so -1 adds 4294967295, and the sums wrap
    // instead of overflowing.
    uint32_t sizes = 0;
    uint32_t positions = 0;
    uint32_t values = 0;
    // Set once any checksum line has added to the sums; a totals line with no such line before it
    // fails.
    bool seen_line = false;
};

std::string compare_fields(const CKSUM_LINE& listed, const CKSUM_LINE& file)
{
    std::vector<std::string> differences;
    // Sample values are compared as numbers, so "007" and "7" agree; size and checksum are
    // compared as text.
    if (list_number(listed.sample_value) != list_number(file.sample_value)) {
        differences.push_back(std::string("sample value: listed ") + listed.sample_value + ", the file gives " +
                              file.sample_value);
    }
    if (strcmp(listed.size, file.size) != 0) {
        differences.push_back(std::string("size: listed ") + listed.size + ", the file has " + file.size);
    }
    if (strcmp(listed.checksum, file.checksum) != 0) {
        differences.push_back(std::string("checksum: listed ") + listed.checksum + ", cksum gives " +
                              file.checksum);
    }
    std::string text;
    for (const std::string& difference : differences) {
        // All differing fields are joined with "; ", so one finding names every difference and not
        // just the first.
        text += (text.empty() ? "" : "; ") + difference;
    }
    return text;
}

// The line the file itself gives, with the listed sample position, or the
// reason the check cannot sample it there. Devices, FIFOs and empty files
// have fixed values and no position to check.
std::string expected_line(const std::string& path, const CKSUM_LINE& listed, long long position,
                          std::string* failure)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    // These kinds are rebuilt with the listed position unchanged, so no position rule below
    // applies to them.
    bool fixed = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || st.st_size == 0;
    if (fixed) {
        return package_checksum_line(path, listed.path, position);
    }
    if (position < 0) {
        *failure = "sample position: " + std::to_string(position) + " is negative, the check samples at random";
        return "";
    }
    // A listed position is the file's size plus the offset sampled: for a 1000-byte file, 1010
    // samples offset 10, 990 is refused here, and 2500 asks for offset 1500, past the end.
    long long offset = position - static_cast<long long>(st.st_size);
    if (offset < 0) {
        *failure = "sample position: " + std::to_string(position) + " is out of range, below the file's size " +
                   std::to_string(st.st_size);
        return "";
    }
    // A symlink skips the read test, so only regular files that cannot be read fail here.
    if (!S_ISLNK(st.st_mode) && access(path.c_str(), R_OK) != 0) {
        *failure = "file: " + std::string(listed.path) + " cannot be read";
        return "";
    }
    std::string line = package_checksum_line(path, listed.path, offset);
    // An empty rebuilt line is taken to mean the offset lies past the file's end.
    if (line.empty()) {
        *failure = "sample position: " + std::to_string(position) + " lies beyond the end of the file (size " +
                   std::to_string(st.st_size) + "), the sample cannot be read";
    }
    return line;
}

std::string checksum_line_failure(const std::string& dir, const std::string& text, const PlacedTest& placed,
                                  ListSums& sums, std::string* path)
{
    CKSUM_LINE listed{};
    if (cksum_line_split(text.c_str(), &listed) != 0) {
        return "line: fewer than five fields";
    }
    *path = listed.path;
    std::optional<long long> size = list_number(listed.size);
    std::optional<long long> position = list_number(listed.sample_position);
    std::optional<long long> value = list_number(listed.sample_value);
    if (!size || !position || !value) {
        return "line: the size, sample position or sample value is not a number";
    }
    if (!names_file_inside(listed.path)) {
        return "line: the path leaves the list's directory";
    }
    // The sums grow before the file tests, so a missing or unplaced file's numbers still count
    // toward the totals; lines that fail the number or path tests add nothing.
    sums.sizes += static_cast<uint32_t>(*size);
    sums.positions += static_cast<uint32_t>(*position);
    sums.values += static_cast<uint32_t>(*value);
    sums.seen_line = true;
    std::string file = dir + "/" + listed.path;
    if (!path_exists(file)) {
        return "file: " + std::string(listed.path) + " is missing";
    }
    if (!placed(listed.path)) {
        return "file: " + std::string(listed.path) + " is not put there by the update";
    }
    std::string failure;
    std::string expected = expected_line(file, listed, *position, &failure);
    CKSUM_LINE actual{};
    // Only the first line of the rebuilt text is split and compared.
    if (!failure.empty() || cksum_line_split(expected.substr(0, expected.find('\n')).c_str(), &actual) != 0) {
        return failure.empty() ? "file: " + std::string(listed.path) + " cannot be read" : failure;
    }
    return compare_fields(listed, actual);
}

std::string totals_line_failure(const std::string& text, const ListSums& sums)
{
    std::vector<std::string> words = list_words(text.substr(1));
    // The first word after "#" must be "Vexacksum"; the next three are the sums of sizes,
    // positions and values, in that order.
    if (words.empty() || words[0] != "Vexacksum") {
        return "line: a \"#\" line that is no \"Vexacksum\" totals line";
    }
    const char* names[] = {"sizes", "sample positions", "sample values"};
    const uint32_t sums_of_lines[] = {sums.sizes, sums.positions, sums.values};
    for (size_t i = 0; i < 3; ++i) {
        std::optional<long long> listed = i + 1 < words.size() ? list_number(words[i + 1]) : std::nullopt;
        if (!listed) {
            return std::string("totals: the sum of ") + names[i] + " is missing";
        }
        // The comparison wraps the listed number to 32 bits as well, so a listed -1 matches a sum
        // of 4294967295.
        if (static_cast<uint32_t>(*listed) != sums_of_lines[i]) {
            return std::string("totals: the sum of ") + names[i] + " is listed as " + std::to_string(*listed) +
                   ", the lines above add up to " + std::to_string(sums_of_lines[i]);
        }
    }
    return sums.seen_line ? "" : "totals: no checksum line before it";
}

}  // namespace

std::vector<ListLine> split_list(const std::string& content)
{
    std::vector<ListLine> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        // A last line without its newline still counts, a trailing newline adds no empty line, and
        // empty content gives no lines at all.
        if (end == std::string::npos) {
            end = content.size();
        }
        ListLine line{content.substr(start, end - start)};
        // Flagged lines are kept in place, so findings stay one per line and in order.
        line.unreadable = line.text.size() > CKSUM_LINE_MAX || line.text.find('\0') != std::string::npos;
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::vector<LineFinding> check_list(const std::vector<const ListLine*>& lines, const std::string& dir,
                                    const PlacedTest& placed)
{
    std::vector<LineFinding> findings;
    ListSums sums;
    bool ended = false;
    for (const ListLine* line : lines) {
        LineFinding finding;
        // After the totals line, lines are only marked unread and get no failure.
        if (ended) {
            finding.read = false;
        } else if (line->unreadable) {
            finding.failure = "line: longer than " + std::to_string(CKSUM_LINE_MAX) + " characters, or a NUL byte";
        } else if (line->text.empty()) {
            // An empty line, as between two newlines, fails and adds nothing to the sums.
            finding.failure = "line: empty";
        } else if (line->text[0] == '#') {
            finding.totals = true;
            finding.failure = totals_line_failure(line->text, sums);
            ended = true;
        } else {
            finding.failure = checksum_line_failure(dir, line->text, placed, sums, &finding.path);
        }
        findings.push_back(std::move(finding));
    }
    return findings;
}

std::vector<size_t> lines_naming(const std::vector<ListLine>& lines, const std::vector<std::string>& names)
{
    std::vector<std::regex> patterns;
    for (const std::string& name : names) {
        // Each name is read as a basic regular expression that ignores case, as "grep -i" reads
        // it.
        patterns.emplace_back(name, std::regex::basic | std::regex::icase);
    }
    std::vector<size_t> found;
    for (size_t i = 0; i < lines.size(); ++i) {
        for (const std::regex& pattern : patterns) {
            if (std::regex_search(lines[i].text, pattern)) {
                // The break makes each matching line's index appear once, in line order, whatever
                // number of names match it.
                found.push_back(i);
                break;
            }
        }
    }
    return found;
}

}  // namespace applsim
