// Size, start and type of one partition of a disk, read from the first line
// that the platform's partition tool prints for it.
#include <cstdlib>
#include <cstring>

#include "lib/bounded_format.h"
#include "lib/disk.h"
#include "lib/popen_stream.h"

namespace {

constexpr const char* DEV_PREFIX = "/dev/";
// The tool's first output line is read up to this many bytes, NUL included.
constexpr int PARTITION_LINE_SIZE = 256;

// Only blanks and tabs separate words; a newline belongs to its word.
bool is_separator(char c) { return c == ' ' || c == '\t'; }

const char* skip_word(const char* p)
{
    while (*p != '\0' && !is_separator(*p)) {
        ++p;
    }
    return p;
}

const char* skip_separators(const char* p)
{
    while (is_separator(*p)) {
        ++p;
    }
    return p;
}

// The word at `p`, which must be followed by a separator; null when the
// line ends first. `next` is set just past the word.
const char* cut_word(const char* p, const char** next)
{
    const char* end = skip_word(p);
    if (*end == '\0') {
        return nullptr;
    }
    *next = end;
    return p;
}

}  // namespace

int64_t rc_partition_line_parse(const char* line, uint64_t* start, uint32_t* type)
{
    if (line == nullptr) {
        return -1;
    }
    const char* p = skip_separators(skip_word(line));  // device
    const char* start_word = cut_word(p, &p);
    if (start_word == nullptr) {
        return -1;
    }
    p = skip_separators(p);
    p = skip_separators(skip_word(p));  // end sector
    const char* size_word = cut_word(p, &p);
    if (size_word == nullptr) {
        return -1;
    }
    p = skip_separators(p);
    // The type code must be followed by the type's name.
    const char* type_word = cut_word(p, &p);
    if (type_word == nullptr) {
        return -1;
    }
    // Each conversion stops at the separator after its word.
    const int64_t sectors = strtoll(size_word, nullptr, 10);
    if (start != nullptr) {
        *start = strtoull(start_word, nullptr, 10);
    }
    if (type != nullptr) {
        *type = static_cast<uint32_t>(strtoul(type_word, nullptr, 16));
    }
    return sectors;
}

int rc_partition_tool_args(int partition, const char* disk, char (&selector)[RC_PARTITION_ARG_SIZE],
                           char (&disk_path)[RC_PARTITION_ARG_SIZE])
{
    if (disk == nullptr || partition < 1) {
        return -1;
    }
    // "sda" and "/dev/sda" name the same disk.
    if (strncmp(disk, DEV_PREFIX, strlen(DEV_PREFIX)) == 0) {
        disk += strlen(DEV_PREFIX);
    }
    bounded_format(selector, "-N%d", partition);
    // A cut name could be another disk: query nothing rather than that one.
    if (!bounded_format(disk_path, "%s%s", DEV_PREFIX, disk)) {
        return -1;
    }
    return 0;
}

int64_t RCPartitionConfigs(int partition, const char* disk, uint64_t* start, uint32_t* type)
{
    char selector[RC_PARTITION_ARG_SIZE];
    char disk_path[RC_PARTITION_ARG_SIZE];
    if (rc_partition_tool_args(partition, disk, selector, disk_path) != 0) {
        return -1;
    }
    unique_popen output(proc_popen(SFDISK_PATH, "r", "-l", "-uS", selector, disk_path, nullptr));
    if (!output) {
        return -1;
    }
    char line[PARTITION_LINE_SIZE] = {};
    if (proc_fgets(line, sizeof line, output.get()) == nullptr) {
        return -1;
    }
    return rc_partition_line_parse(line, start, type);
}
