// The checksum file check: each line of a directory's "checksum.vexa" names
// a file with its checksum, size and a sampled value, and optionally a
// totals line ends the list. One external command per listed file produces
// the checksum and size as text; the check itself reads at most four bytes
// of each file.
#include "lib/bounded_format.h"
#include "lib/cksum.h"
#include "lib/error.h"
#include "lib/raii.h"
#include "lib/scratch_file.h"
#include "lib/shell_quote.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Joined paths ("%s/%s") and the command line have fixed room. What does
// not fit is refused: a cut path names another file, a cut command line
// runs another command.
constexpr size_t kPathSize = 256;
constexpr size_t kCommandSize = 513;

// Sample values of the files that have no bytes to sample.
constexpr long long kBlockDeviceSample = 2552;
constexpr long long kCharDeviceSample = 1814;
constexpr long long kFifoSample = 1824;
constexpr long long kEmptyFileSample = 2767;

// The totals are 32-bit signed sums in the lists' own format, so they wrap.
// They are kept as unsigned 32-bit values, where wrapping is defined, and a
// listed total is compared by its low 32 bits: a total written as the
// wrapped 32-bit sum and one written as the exact wider sum both match.
struct Sums {
    uint32_t sizes = 0;
    uint32_t positions = 0;
    uint32_t values = 0;
};

uint32_t low32(long long value)
{
    return static_cast<uint32_t>(static_cast<unsigned long long>(value));
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Reads the next word at `*cursor` into `word` (at most `limit` characters,
// so `word` holds limit + 1 bytes): blanks before it are skipped, a longer
// word is cut and its rest stays for the next call. False when the text
// holds no further word.
bool next_word(const char** cursor, char* word, size_t limit)
{
    const char* p = *cursor;
    while (is_blank(*p)) {
        ++p;
    }
    if (*p == '\0') {
        return false;
    }
    size_t length = 0;
    while (length < limit && p[length] != '\0' && !is_blank(p[length])) {
        word[length] = p[length];
        ++length;
    }
    word[length] = '\0';
    *cursor = p + length;
    return true;
}

// A number word: an optional minus and decimal digits, nothing else. Every
// number word is at most 15 characters, so the value always fits.
bool parse_number(const char* word, long long& value)
{
    static_assert(CKSUM_NUMBER_WORD_MAX <= 18, "a number word must fit in a long long");
    const char* p = word;
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    if (*p == '\0') {
        return false;
    }
    long long magnitude = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        magnitude = magnitude * 10 + (*p - '0');
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

// The listed name is relative to the list's directory. An absolute name or
// one that climbs with ".." names no file of that directory, and the check
// must not report on (or run a command over) a file elsewhere.
bool names_file_inside(const char* name)
{
    if (name[0] == '/') {
        return false;
    }
    const char* component = name;
    for (;;) {
        const char* end = strchr(component, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - component) : strlen(component);
        if (length == 2 && component[0] == '.' && component[1] == '.') {
            return false;
        }
        if (end == nullptr) {
            return true;
        }
        component = end + 1;
    }
}

// The list's result once it has ended: a list without a single checksum
// line has vouched for nothing.
int list_end_result(bool seen_line)
{
    return seen_line ? 0 : static_cast<int>(ERROR_CKSUM_MISMATCH);
}

enum class LineRead { line, end, malformed, failed };

// Reads one line without its newline into `line`. A last line without a
// newline still counts. A line over the limit is reported as such rather
// than split: its rest would otherwise be read as a line of its own. A NUL
// byte would end the text early and hide the rest of the line, so a line
// holding one is malformed too.
LineRead read_list_line(FILE* list, char (&line)[CKSUM_LINE_MAX + 1])
{
    size_t length = 0;
    int c;
    while ((c = getc(list)) != EOF) {
        if (c == '\n') {
            line[length] = '\0';
            return LineRead::line;
        }
        if (c == '\0' || length == CKSUM_LINE_MAX) {
            return LineRead::malformed;
        }
        line[length++] = static_cast<char>(c);
    }
    // A list that cannot be read to its end has not shown that its other
    // files match.
    if (ferror(list)) {
        return LineRead::failed;
    }
    line[length] = '\0';
    return length > 0 ? LineRead::line : LineRead::end;
}

// The totals line after its "#": the tag, then the three sums.
int check_totals(const char* text, const Sums& sums, bool seen_line)
{
    char word[CKSUM_NUMBER_WORD_MAX + 1];
    if (!next_word(&text, word, CKSUM_NUMBER_WORD_MAX) || strcmp(word, "Vexacksum") != 0) {
        return ERROR_CKSUM_MISMATCH;
    }
    for (uint32_t expected : {sums.sizes, sums.positions, sums.values}) {
        long long listed = 0;
        if (!next_word(&text, word, CKSUM_NUMBER_WORD_MAX) || !parse_number(word, listed) ||
            low32(listed) != expected) {
            return ERROR_CKSUM_MISMATCH;
        }
    }
    return list_end_result(seen_line);
}

// Runs the command that writes "CHECKSUM SIZE ..." of the file at `path`
// into the temporary file. The path is passed to the shell as one quoted
// word, so nothing in a listed name can break or extend the command.
int run_checksum_command(const char* path, const struct stat& st)
{
    char command[kCommandSize];
    bool fitted;
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        fitted = bounded_format(command, CKSUM_ECHO_PATH " \"0 0\" > %s", CKSUM_TMP_PATH);
    } else if (S_ISLNK(st.st_mode)) {
        fitted =
            bounded_format(command, CKSUM_ECHO_PATH " \"0 %ld\" > %s", static_cast<long>(st.st_size), CKSUM_TMP_PATH);
    } else {
        fitted = bounded_format(command, "%s -o 3 ", CKSUM_TOOL_PATH) && shell_quote_append(command, path);
        if (fitted) {
            const size_t used = strlen(command);
            fitted = bounded_format_n(command + used, sizeof command - used, " > %s", CKSUM_TMP_PATH);
        }
    }
    // A command that does not fit is not run at all: the file is unchecked,
    // as when the command fails. So is one whose output file cannot be made
    // ours first: the redirection must never follow a link another user
    // put at the fixed name.
    if (!fitted || scratch_file_create(CKSUM_TMP_PATH) != 0 || system(command) != 0) {
        return ERROR_SYSTEM_FAILED;
    }
    return 0;
}

// An offset from 0 to `size` - 1 (`size` is above 0), for a list that asks
// for a sample anywhere in the file.
long long random_offset_below(long long size)
{
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        bits = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               static_cast<uint64_t>(getpid());
    }
    return static_cast<long long>(bits % static_cast<uint64_t>(size));
}

// The sample of a file that is neither a device nor a FIFO: the sum of four
// bytes at the listed position minus the file's size (a symbolic link's
// sample is that offset itself). `reported_size` is the size the list must
// carry for the file.
int compute_sample(const char* path, long long position, long long& value, long long& reported_size)
{
    struct stat st {};
    if (lstat(path, &st) != 0) {
        return ERROR_STAT_FAILED;
    }
    const long long size = st.st_size;
    reported_size = size;
    if (size <= 0) {
        reported_size = 0;
        value = kEmptyFileSample;
        return 0;
    }
    long long offset = position < 0 ? random_offset_below(size) : position - size;
    if (offset < 0) {
        return ERROR_CKSUM_OUT_OF_RANGE;
    }
    if (S_ISLNK(st.st_mode)) {
        value = offset;
        return 0;
    }
    // No link is followed and no FIFO can hold the check up, should the name
    // have been replaced since it was examined.
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return ERROR_OPEN_FAILED;
    }
    // A sample starting in the last three bytes is moved back, so that it
    // covers four bytes where the file has them.
    if (offset + 3 >= size) {
        offset = offset > 3 ? offset - 4 : (size < 4 ? 0 : size - 4);
    }
    if (lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return ERROR_SEEK_FAILED;
    }
    unsigned char bytes[4] = {};
    const size_t wanted = size < 4 ? static_cast<size_t>(size) : 4;
    size_t got = 0;
    while (got < wanted) {
        const ssize_t n = read(fd.get(), bytes + got, wanted - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got < wanted) {
        return ERROR_READ_FAILED;
    }
    value = bytes[0] + bytes[1] + bytes[2] + bytes[3];
    return 0;
}

// The first line of the command's output: its first two words must be the
// listed checksum and size, as text.
int check_command_output(const CKSUM_LINE& fields)
{
    unique_file out(scratch_file_open_read(CKSUM_TMP_PATH));
    if (!out) {
        return ERROR_OPEN_FAILED;
    }
    char line[CKSUM_LINE_MAX + 2];
    if (fgets(line, sizeof line, out.get()) == nullptr) {
        return ERROR_CKSUM_MISMATCH;
    }
    line[strcspn(line, "\n")] = '\0';
    const char* cursor = line;
    char checksum[CKSUM_NUMBER_WORD_MAX + 1];
    char size[CKSUM_NUMBER_WORD_MAX + 1];
    if (!next_word(&cursor, checksum, CKSUM_NUMBER_WORD_MAX) || !next_word(&cursor, size, CKSUM_NUMBER_WORD_MAX) ||
        strcmp(checksum, fields.checksum) != 0 || strcmp(size, fields.size) != 0) {
        return ERROR_CKSUM_MISMATCH;
    }
    return 0;
}

// One checksum line against its file; on a match the sums take its values.
int check_file_line(const char* directory, const char* line, Sums& sums)
{
    CKSUM_LINE fields;
    if (cksum_line_split(line, &fields) != 0) {
        return ERROR_CKSUM_MISMATCH;
    }
    long long listed_size = 0, position = 0, listed_value = 0;
    if (!parse_number(fields.size, listed_size) || !parse_number(fields.sample_position, position) ||
        !parse_number(fields.sample_value, listed_value) || !names_file_inside(fields.path)) {
        return ERROR_CKSUM_MISMATCH;
    }

    // A path that does not fit is not cut into the name of another file: it
    // cannot be examined.
    char path[kPathSize];
    if (!bounded_format(path, "%s/%s", directory, fields.path)) {
        return ERROR_STAT_FAILED;
    }
    struct stat st {};
    if (lstat(path, &st) != 0) {
        return ERROR_STAT_FAILED;
    }
    if (int result = run_checksum_command(path, st); result != 0) {
        return result;
    }
    sums.positions += low32(position);

    long long value = 0, reported_size = 0;
    if (S_ISBLK(st.st_mode)) {
        value = kBlockDeviceSample;
    } else if (S_ISCHR(st.st_mode)) {
        value = kCharDeviceSample;
    } else if (S_ISFIFO(st.st_mode)) {
        value = kFifoSample;
    } else if (int result = compute_sample(path, position, value, reported_size); result != 0) {
        return result;
    }
    // The size is compared whole: a file past 4 GiB is listed with its full
    // size, as the checksum command prints it.
    if (listed_value != value || listed_size != reported_size) {
        return ERROR_CKSUM_MISMATCH;
    }
    sums.values += low32(value);

    if (int result = check_command_output(fields); result != 0) {
        return result;
    }
    sums.sizes += low32(reported_size);
    return 0;
}

}  // namespace

int cksum_line_split(const char* line, CKSUM_LINE* fields)
{
    if (line == nullptr || fields == nullptr) {
        return ERROR_CKSUM_MISMATCH;
    }
    const char* cursor = line;
    if (!next_word(&cursor, fields->checksum, CKSUM_NUMBER_WORD_MAX) ||
        !next_word(&cursor, fields->size, CKSUM_NUMBER_WORD_MAX) ||
        !next_word(&cursor, fields->path, CKSUM_PATH_WORD_MAX) ||
        !next_word(&cursor, fields->sample_position, CKSUM_NUMBER_WORD_MAX) ||
        !next_word(&cursor, fields->sample_value, CKSUM_NUMBER_WORD_MAX)) {
        return ERROR_CKSUM_MISMATCH;
    }
    return 0;
}

int cksum_list_check(const char* directory, FILE* list)
{
    if (directory == nullptr || directory[0] == '\0') {
        return ERROR_CKSUM_BAD_PARAMETER;
    }
    if (list == nullptr) {
        return ERROR_OPEN_FAILED;
    }
    Sums sums;
    bool seen_line = false;
    char line[CKSUM_LINE_MAX + 1];
    for (;;) {
        switch (read_list_line(list, line)) {
        case LineRead::end: return list_end_result(seen_line);
        case LineRead::failed: return ERROR_READ_FAILED;
        case LineRead::malformed: return ERROR_CKSUM_MISMATCH;
        case LineRead::line: break;
        }
        if (line[0] == '\0') {
            return ERROR_CKSUM_MISMATCH;
        }
        // The totals line ends the list: nothing after it is read.
        if (line[0] == '#') {
            return check_totals(line + 1, sums, seen_line);
        }
        if (int result = check_file_line(directory, line, sums); result != 0) {
            return result;
        }
        seen_line = true;
    }
}

namespace {

bool is_one_of(const char* path, const char* const* names, int count)
{
    for (int i = 0; i < count; ++i) {
        if (strcmp(path, names[i]) == 0) {
            return true;
        }
    }
    return false;
}

// The list's lines for `names`, each followed by a newline, in list order;
// a code when the list cannot be read whole or a name has no line.
int lines_naming(FILE* list, const char* const* names, int count, std::string* chosen)
{
    std::vector<bool> seen(static_cast<size_t>(count), false);
    char line[CKSUM_LINE_MAX + 1];
    for (;;) {
        LineRead read = read_list_line(list, line);
        if (read == LineRead::failed) {
            return ERROR_READ_FAILED;
        }
        if (read == LineRead::end) {
            break;
        }
        // Past a line cut at the limit or holding a NUL, the list cannot be
        // told apart into lines any more.
        if (read == LineRead::malformed) {
            return ERROR_CKSUM_MISMATCH;
        }
        // The totals and a line of too few words name none of our files;
        // they are the rest of the list's business.
        CKSUM_LINE fields;
        if (line[0] == '#' || cksum_line_split(line, &fields) != 0) {
            continue;
        }
        for (int i = 0; i < count; ++i) {
            if (strcmp(fields.path, names[i]) == 0) {
                seen[static_cast<size_t>(i)] = true;
            }
        }
        if (is_one_of(fields.path, names, count)) {
            chosen->append(line).append("\n");
        }
    }
    for (bool found : seen) {
        if (!found) {
            return ERROR_NOT_FOUND;
        }
    }
    return 0;
}

// The list "checksum.vexa" of `directory`, open for reading; null when it
// cannot be opened. A directory whose list path does not fit has no list
// that can be opened: the cut path would be another file.
unique_file open_list(const char* directory)
{
    char list_path[kPathSize];
    if (!bounded_format(list_path, "%s/%s", directory, CKSUM_LIST_NAME)) {
        return unique_file();
    }
    return unique_file(fopen(list_path, "re"));
}

}  // namespace

int cksum_file_check_names(const char* directory, const char* const* names, int count)
{
    if (directory == nullptr || directory[0] == '\0' || names == nullptr || count <= 0) {
        return ERROR_CKSUM_BAD_PARAMETER;
    }
    unique_file list = open_list(directory);
    if (!list) {
        return ERROR_OPEN_FAILED;
    }
    std::string chosen;
    if (int result = lines_naming(list.get(), names, count, &chosen); result != 0) {
        return result;
    }
    unique_file lines(fmemopen(chosen.data(), chosen.size(), "r"));
    if (!lines) {
        return ERROR_OUT_OF_MEMORY;
    }
    return cksum_list_check(directory, lines.get());
}

int cksum_file_check(const char* directory)
{
    if (directory == nullptr || directory[0] == '\0') {
        return ERROR_CKSUM_BAD_PARAMETER;
    }
    unique_file list = open_list(directory);
    if (!list) {
        return ERROR_OPEN_FAILED;
    }
    return cksum_list_check(directory, list.get());
}
