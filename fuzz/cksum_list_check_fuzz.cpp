// The checksum list check on any list text, over a directory that does not
// exist: every name the list gives is then a file that cannot be examined,
// so the check parses and refuses but never runs a command or reads a file.
// The target's own system() aborts, should a list ever get that far.
#include "fuzz/fuzz_support.h"
#include "lib/cksum.h"
#include "lib/error.h"

#include <sys/stat.h>

namespace {

// Absent directories: a short one, and one so long that every joined path
// comes close to or past the path buffer.
const std::string kShortDirectory = "/fuzz-cksum-absent";
const std::string kLongDirectory = kShortDirectory + "/" + std::string(220, 'd');

bool number_word(const std::string& word)
{
    const size_t digits = word.compare(0, 1, "-") == 0 ? 1 : 0;
    return word.size() > digits && word.find_first_not_of("0123456789", digits) == std::string::npos;
}

bool names_file_inside(const std::string& name)
{
    if (name.empty() || name[0] == '/') {
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        if (name.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..") {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
        start = slash + 1;
    }
}

// With no file to be found, the first line decides: a well-formed checksum
// line fails at its file, anything else (no line, a blank, a totals line,
// a malformed line) is a mismatch. A read error at `fail_at` before the
// first line has ended (or been found too long) is a read failure.
int expected_result(const std::string& list, size_t fail_at = std::string::npos)
{
    std::string line;
    for (size_t i = 0;; ++i) {
        if (i == fail_at && i < list.size()) {
            return ERROR_READ_FAILED;
        }
        if (i == list.size() || list[i] == '\n') {
            break;
        }
        if (list[i] == '\0' || line.size() == CKSUM_LINE_MAX) {
            return ERROR_CKSUM_MISMATCH;
        }
        line += list[i];
    }
    if (line.empty() || line[0] == '#') {
        return ERROR_CKSUM_MISMATCH;
    }
    CKSUM_LINE fields;
    if (cksum_line_split(line.c_str(), &fields) != 0 || !number_word(fields.size) ||
        !number_word(fields.sample_position) || !number_word(fields.sample_value) ||
        !names_file_inside(fields.path)) {
        return ERROR_CKSUM_MISMATCH;
    }
    return ERROR_STAT_FAILED;
}

}  // namespace

// Running a command would mean the check found a file: that is not this
// target's world, so it is a finding.
extern "C" int system(const char* command)
{
    fprintf(stderr, "the checksum check ran a command: %s\n", command != nullptr ? command : "(null)");
    abort();
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    struct stat st {};
    if (lstat(kShortDirectory.c_str(), &st) == 0) {
        fprintf(stderr, "%s exists; the checksum check would find files there\n", kShortDirectory.c_str());
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string list = fuzz::bytes(data, size);
    const int expected = expected_result(list);
    for (const std::string& directory : {kShortDirectory, kLongDirectory, kShortDirectory + "/"}) {
        fuzz::MemoryStream in(list);
        FUZZ_CHECK(cksum_list_check(directory.c_str(), in.get()) == expected);
    }
    // A list that cannot be read to its end, from the middle or from the
    // end of its first line on.
    const size_t first_line_end = list.find('\n');
    for (size_t fail_at : {list.size() / 2, first_line_end, first_line_end + 1}) {
        fuzz::MemoryStream failing(list, fail_at);
        FUZZ_CHECK(cksum_list_check(kShortDirectory.c_str(), failing.get()) == expected_result(list, fail_at));
    }
    fuzz::MemoryStream in(list);
    FUZZ_CHECK(cksum_list_check("", in.get()) == ERROR_CKSUM_BAD_PARAMETER);
    FUZZ_CHECK(cksum_list_check(nullptr, in.get()) == ERROR_CKSUM_BAD_PARAMETER);
    FUZZ_CHECK(cksum_list_check(kShortDirectory.c_str(), nullptr) == ERROR_OPEN_FAILED);
    return 0;
}
