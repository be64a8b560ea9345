// Quoting outside text (package directories, volume paths, names from a
// package or a checksum list) as one shell word: whatever the text, the
// word a POSIX shell reads back is exactly the text, and a word that does
// not fit is not appended at all.
#include "fuzz/fuzz_support.h"
#include "lib/shell_quote.h"

#include <memory>

namespace {

// Reads one shell word made only of single-quoted parts and \' escapes, as
// the shell does; false when the text is anything else.
bool shell_word(const std::string& quoted, std::string& word)
{
    word.clear();
    size_t p = 0;
    if (quoted.empty()) {
        return false;
    }
    while (p < quoted.size()) {
        if (quoted[p] == '\'') {
            const size_t close = quoted.find('\'', p + 1);
            if (close == std::string::npos) {
                return false;
            }
            word += quoted.substr(p + 1, close - p - 1);
            p = close + 1;
        } else if (quoted.compare(p, 2, "\\'") == 0) {
            word += '\'';
            p += 2;
        } else {
            return false;
        }
    }
    return true;
}

size_t quoted_size(const std::string& word)
{
    size_t n = 2;
    for (char c : word) {
        n += c == '\'' ? 4 : 1;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto [prefix_line, rest] = fuzz::split_first_line(fuzz::bytes(data, size));
    const std::string prefix = fuzz::c_text(prefix_line);
    const std::string word = fuzz::c_text(rest);

    // Buffers from too small to roomy, each allocated to its exact size.
    const size_t needed = prefix.size() + quoted_size(word) + 1;
    for (size_t room : {needed - 1, needed, needed + 1, static_cast<size_t>(513)}) {
        if (room <= prefix.size()) {
            continue;
        }
        std::unique_ptr<char[]> buffer(new char[room]);
        memcpy(buffer.get(), prefix.c_str(), prefix.size() + 1);
        const bool fitted = shell_quote_append(buffer.get(), room, word.c_str());
        FUZZ_CHECK(fitted == (needed <= room));
        const std::string text(buffer.get());
        if (!fitted) {
            FUZZ_CHECK(text == prefix);
            continue;
        }
        FUZZ_CHECK(text.compare(0, prefix.size(), prefix) == 0);
        std::string read_back;
        FUZZ_CHECK(shell_word(text.substr(prefix.size()), read_back));
        FUZZ_CHECK(read_back == word);
    }

    // A buffer that holds no terminated text gets nothing.
    char full[4];
    memset(full, 'x', sizeof full);
    FUZZ_CHECK(!shell_quote_append(full, sizeof full, word.c_str()));
    FUZZ_CHECK(!shell_quote_append(full, 0, word.c_str()));
    return 0;
}
