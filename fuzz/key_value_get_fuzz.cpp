// The key-value reader on any file text: the first input line is the key, the
// rest is the file. Every answer (size query, exact buffer, one byte short,
// last match) is compared with the grammar.
#include "fuzz/fuzz_support.h"
#include "fuzz/key_value_model.h"
#include "lib/error.h"
#include "lib/key_value.h"

#include <memory>

namespace {

// A heap buffer of exactly `size` bytes, so that one byte written past it is
// an AddressSanitizer report; filled with a pattern to see what was touched.
std::unique_ptr<char[]> pattern_buffer(size_t size)
{
    std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
    memset(buffer.get(), 0x5A, size == 0 ? 1 : size);
    return buffer;
}

bool untouched(const char* buffer, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (buffer[i] != 0x5A) {
            return false;
        }
    }
    return true;
}

int get(const std::string& content, const std::string& key, char* buffer, int size, int flags)
{
    fuzz::MemoryStream in(content);
    return key_value_stream_get(in.get(), key.c_str(), buffer, size, flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto [key_line, content] = fuzz::split_first_line(fuzz::bytes(data, size));
    const std::string key = fuzz::c_text(key_line);

    const model::Lookup first = model::get(content, key, false);
    const int asked = get(content, key, nullptr, 0, 0);
    FUZZ_CHECK(asked == first.result);
    if (asked == 0) {
        FUZZ_CHECK(error_code_get() == ERROR_NOT_FOUND);
    }

    if (asked > 0) {
        // Exactly the size asked for: the value and its NUL, nothing beyond.
        auto exact = pattern_buffer(static_cast<size_t>(asked));
        FUZZ_CHECK(get(content, key, exact.get(), asked, 0) == asked);
        FUZZ_CHECK(first.copied);
        FUZZ_CHECK(std::string(exact.get()) == first.value);

        // One byte short: refused, and the buffer is not cut into.
        auto short_buffer = pattern_buffer(static_cast<size_t>(asked - 1));
        FUZZ_CHECK(get(content, key, short_buffer.get(), asked - 1, 0) == -1);
        FUZZ_CHECK(error_code_get() == ERROR_BUFFER_TOO_SMALL);
        FUZZ_CHECK(untouched(short_buffer.get(), static_cast<size_t>(asked - 1)));
    } else {
        // Not found: a buffer given anyway stays as it was.
        auto buffer = pattern_buffer(8);
        FUZZ_CHECK(get(content, key, buffer.get(), 8, 0) == 0);
        FUZZ_CHECK(untouched(buffer.get(), 8));
    }

    // The last match decides; unknown flag bits change nothing.
    const model::Lookup last = model::get(content, key, true);
    FUZZ_CHECK(get(content, key, nullptr, 0, KEY_VALUE_LAST_MATCH | 0x100) == last.result);
    if (last.result > 0) {
        auto buffer = pattern_buffer(static_cast<size_t>(last.result));
        const int got = get(content, key, buffer.get(), static_cast<int>(last.result), KEY_VALUE_LAST_MATCH);
        FUZZ_CHECK(got == last.result);
        if (last.copied) {
            FUZZ_CHECK(std::string(buffer.get()) == last.value);
        }
    }

    // Bad parameters are refused before anything is read.
    FUZZ_CHECK(get(content, key, nullptr, 4, 0) == -1);
    FUZZ_CHECK(get(content, key, nullptr, 0, -1) == -1);
    return 0;
}
