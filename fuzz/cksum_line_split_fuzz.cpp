// Splitting a checksum list line into its five words, each cut at its
// limit with the rest read as the next word, against the word rules.
#include "fuzz/fuzz_support.h"
#include "lib/cksum.h"
#include "lib/error.h"

#include <vector>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The words as the list reads them: a word longer than its field's limit
// is cut there and the rest of it is the next word.
std::vector<std::string> words(const std::string& line)
{
    const size_t limits[5] = {CKSUM_NUMBER_WORD_MAX, CKSUM_NUMBER_WORD_MAX, CKSUM_PATH_WORD_MAX,
                              CKSUM_NUMBER_WORD_MAX, CKSUM_NUMBER_WORD_MAX};
    std::vector<std::string> result;
    size_t p = 0;
    for (size_t limit : limits) {
        while (p < line.size() && is_blank(line[p])) {
            ++p;
        }
        if (p == line.size()) {
            break;
        }
        std::string word;
        while (word.size() < limit && p < line.size() && !is_blank(line[p])) {
            word += line[p++];
        }
        result.push_back(word);
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line = fuzz::c_text(fuzz::bytes(data, size));
    const std::vector<std::string> expected = words(line);
    CKSUM_LINE fields;
    memset(&fields, 0x5A, sizeof fields);
    const int result = cksum_line_split(line.c_str(), &fields);
    if (expected.size() < 5) {
        FUZZ_CHECK(result == ERROR_CKSUM_MISMATCH);
        return 0;
    }
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(std::string(fields.checksum) == expected[0]);
    FUZZ_CHECK(std::string(fields.size) == expected[1]);
    FUZZ_CHECK(std::string(fields.path) == expected[2]);
    FUZZ_CHECK(std::string(fields.sample_position) == expected[3]);
    FUZZ_CHECK(std::string(fields.sample_value) == expected[4]);
    FUZZ_CHECK(cksum_line_split(nullptr, &fields) == ERROR_CKSUM_MISMATCH);
    FUZZ_CHECK(cksum_line_split(line.c_str(), nullptr) == ERROR_CKSUM_MISMATCH);
    return 0;
}
