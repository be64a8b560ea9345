// The partition tool's output line as the partition query reads it (the
// first line of the output, cut at 255 characters) and the tool's arguments
// formed from any disk name, against the word layout of the line.
#include "fuzz/fuzz_support.h"
#include "lib/disk.h"
#include "lib/proc.h"


namespace {

bool is_separator(char c) { return c == ' ' || c == '\t'; }

struct Expected {
    bool parsed = false;  // all words present: the outputs are stored
    int64_t sectors = -1;
    uint64_t start = 0;
    uint32_t type = 0;
};

// Words 2, 4 and 5 must each be followed by a separator; the words are
// read from the line as far as they are numbers.
Expected parse(const std::string& line)
{
    size_t p = 0;
    auto skip_word = [&] {
        while (p < line.size() && !is_separator(line[p])) {
            ++p;
        }
    };
    auto skip_separators = [&] {
        while (p < line.size() && is_separator(line[p])) {
            ++p;
        }
    };
    // A word that must be followed by a separator: its start, or npos.
    auto cut_word = [&]() -> size_t {
        const size_t begin = p;
        skip_word();
        return p < line.size() ? begin : std::string::npos;
    };
    skip_word();
    skip_separators();
    const size_t start_word = cut_word();
    if (start_word == std::string::npos) {
        return {};
    }
    skip_separators();
    skip_word();
    skip_separators();
    const size_t size_word = cut_word();
    if (size_word == std::string::npos) {
        return {};
    }
    skip_separators();
    const size_t type_word = cut_word();
    if (type_word == std::string::npos) {
        return {};
    }
    Expected e;
    e.parsed = true;
    e.sectors = strtoll(line.c_str() + size_word, nullptr, 10);
    e.start = strtoull(line.c_str() + start_word, nullptr, 10);
    e.type = static_cast<uint32_t>(strtoul(line.c_str() + type_word, nullptr, 16));
    return e;
}

void check_line(const std::string& line)
{
    const Expected expected = parse(line);
    uint64_t start = 12345;
    uint32_t type = 678;
    const int64_t sectors = rc_partition_line_parse(line.c_str(), &start, &type);
    FUZZ_CHECK(sectors == expected.sectors);
    if (expected.parsed) {
        FUZZ_CHECK(start == expected.start && type == expected.type);
    } else {
        // A line that lacks a word stores nothing.
        FUZZ_CHECK(start == 12345 && type == 678);
    }
    // Without outputs the result is the same.
    FUZZ_CHECK(rc_partition_line_parse(line.c_str(), nullptr, nullptr) == expected.sectors);
}

void check_tool_args(int partition, const std::string& disk)
{
    char selector[RC_PARTITION_ARG_SIZE];
    char disk_path[RC_PARTITION_ARG_SIZE];
    const int result = rc_partition_tool_args(partition, disk.c_str(), selector, disk_path);
    const std::string name = disk.compare(0, 5, "/dev/") == 0 ? disk.substr(5) : disk;
    const std::string path = "/dev/" + name;
    if (partition < 1 || path.size() >= RC_PARTITION_ARG_SIZE) {
        FUZZ_CHECK(result == -1);
        return;
    }
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(std::string(selector) == "-N" + std::to_string(partition));
    FUZZ_CHECK(std::string(disk_path) == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = fuzz::bytes(data, size);

    // The first line of the output, read as the query reads it.
    fuzz::MemoryStream output(input);
    char line[256];
    if (proc_fgets(line, sizeof line, output.get()) != nullptr) {
        check_line(line);
    }
    check_line(fuzz::c_text(input));

    // The input as a disk name, with partition numbers around the edges.
    const std::string disk = fuzz::c_text(fuzz::split_first_line(input).first);
    int32_t partition = 0;
    memcpy(&partition, data, size < sizeof partition ? size : sizeof partition);
    for (int p : {partition, 0, 1, 3, -1, 2147483647}) {
        check_tool_args(p, disk);
    }
    char selector[RC_PARTITION_ARG_SIZE];
    char disk_path[RC_PARTITION_ARG_SIZE];
    FUZZ_CHECK(rc_partition_tool_args(1, nullptr, selector, disk_path) == -1);
    return 0;
}
