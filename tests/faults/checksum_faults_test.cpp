// Result codes of the checksum file check, driven through the probe on a
// directory of the appliance whose list each row spoils in its own way.
#include "tests/faults/matrix.h"

#include "sim/package/package_builder.h"

using namespace applsim;

namespace faults {
namespace {

constexpr const char* kDir = "/checked";
// Exactly 32 bytes, so a sample position of 31 lies inside the file and the 0x3200 row can use it.
const std::string kFile = "0123456789abcdef0123456789abcdef";  // 32 bytes

// A directory with one file and a list of its own: `line` makes the list's
// line from the file's correct one.
Setup checked(std::function<std::string(const std::string& line)> list)
{
    Setup s = probe_setup();
    // No package is built; the probe checks kDir alone, with its one file and the list written
    // below.
    s.with_package = false;
    s.file(std::string(kDir) + "/data.bin", kFile);
    // The list is written after the appliance exists, because host_path and write_file need it and
    // the correct line is computed from the real file.
    s.then([list](Appliance& a) {
        std::string line = package_checksum_line(a.host_path(std::string(kDir) + "/data.bin"), "data.bin", 2);
        ASSERT_FALSE(line.empty());
        // The line must end in a newline so that a row appending a totals line starts it on a line
        // of its own.
        if (line.back() != '\n') {
            line += '\n';
        }
        ASSERT_TRUE(a.write_file(std::string(kDir) + "/checksum.vexa", list(line)));
    });
    s.probe({"cksum", kDir});
    return s;
}

Setup correct_list()
{
    return checked([](const std::string& line) { return line; });
}

Expect result(unsigned code)
{
    return {.probe = {"cksum " + std::to_string(code)}};
}

// The line with its `field`-th word (from 0) replaced by `word`.
std::string with_word(const std::string& line, size_t field, const std::string& word)
{
    // Splits on spaces, tabs and newlines, skipping empty runs, then rejoins with single spaces.
    // For example, "a  b\n" with field 1 set to "c" gives "a c\n". Rows use field 2 for the file
    // name and field 3 for the sample position.
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find_first_of(" \t\n", at);
        if (end > at) {
            words.push_back(line.substr(at, end - at));
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    words[field] = word;
    std::string out;
    for (const std::string& w : words) {
        out += (out.empty() ? "" : " ") + w;
    }
    return out + "\n";
}

std::vector<Row> rows()
{
    // Rows whose lambda is nullptr carry this kind of reason instead of a run, explaining why the
    // case cannot be produced here.
    const char* sample_open = "the check opens the file cksum has just read, as root: it cannot be refused";
    return table(
        15, "checksum check", correct_list,
        {
            {"directory argument empty (0x3100)", "an empty directory name",
             [](Setup& s) { s.probe({"cksum", ""}); }, result(0x3100)},
            {"list cannot be opened (0x0900)", "the directory has no checksum.vexa",
             [](Setup& s) {
                 // Clearing before_run also drops the step that writes checksum.vexa, so the probe
                 // is requested again.
                 s.before_run.clear();
                 s.probe({"cksum", kDir});
             },
             result(0x0900)},
            {"file to sample cannot be opened (0x0900)", "", nullptr, {}, sample_open},
            {"temporary file cannot be opened (0x0900)", "", nullptr, {},
             "/tmp/cksum.tmp is opened right after the command wrote it; a path the shell could write opens"},
            {"fewer sample bytes read than asked (0x0A00)", "", nullptr, {},
             "every file here holds the bytes its size says; only a file that shrinks between lstat and read "
             "would do"},
            {"positioning at the sample offset fails (0x2600)", "", nullptr, {},
             "a seek within a regular file does not fail"},
            {"a listed file cannot be examined (0x2700)", "the list names a file that is not there",
             [](Setup& s) {
                 // The row replaces the whole setup with a new checked() list rather than changing
                 // the correct one.
                 s = checked([](const std::string& line) { return with_word(line, 2, "gone.bin"); });
             },
             result(0x2700)},
            {"sample position below the file's size (0x3200)", "sample position 31 for a 32-byte file",
             [](Setup& s) { s = checked([](const std::string& line) { return with_word(line, 3, "31"); }); },
             result(0x3200)},
            {"a value differs (0x3800)", "a wrong checksum",
             [](Setup& s) { s = checked([](const std::string& line) { return "1" + line; }); }, result(0x3800)},
            {"a malformed line (0x3800)", "a line of four words",
             [](Setup& s) {
                 // Cutting at the last space drops the final word, leaving a line of four words.
                 s = checked([](const std::string& line) { return line.substr(0, line.rfind(' ')) + "\n"; });
             },
             result(0x3800)},
            {"a totals line that does not match (0x3800)", "totals with the size sum off by one",
             [](Setup& s) { s = checked([](const std::string& line) { return line + "# Vexacksum 33 34 0\n"; }); },
             result(0x3800)},
            {"no checksum line at all (0x3800)", "an empty list",
             [](Setup& s) { s = checked([](const std::string&) { return std::string(); }); }, result(0x3800)},
            {"checksum command fails (0x8100)", "cksum exits 1",
             [](Setup& s) { s.tool_exits("cksum", 1); }, result(0x8100)},
        });
}

}  // namespace

FAULT_TABLE(ChecksumFaults, rows);

}  // namespace faults
