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

int get(const std::string& content, const std::string& key, char* buffer, int size, int flags,
        size_t fail_at = std::string::npos, bool transient = false)
{
    fuzz::MemoryStream in(content, fail_at, transient);
    return key_value_stream_get(in.get(), key.c_str(), buffer, size, flags);
}

// A read error part way through the file, lasting or passing: the answer
// stands only when the line that decides it was read whole before the
// error; otherwise the read fails, and a line cut by the error never gives
// a value.
void check_read_error(const std::string& content, const std::string& key, const model::Lookup& first,
                      size_t fail_at, bool transient)
{
    if (fail_at >= content.size()) {
        return;
    }
    const size_t decided_at = model::first_match_end(content, key);
    auto buffer = pattern_buffer(content.size() + 1);
    const int got = get(content, key, buffer.get(), static_cast<int>(content.size() + 1), 0, fail_at, transient);
    if (decided_at <= fail_at) {
        FUZZ_CHECK(got == first.result);
        if (got > 0) {
            FUZZ_CHECK(std::string(buffer.get()) == first.value);
        }
    } else {
        FUZZ_CHECK(got == -1);
        FUZZ_CHECK(error_code_get() == ERROR_READ_FAILED);
        FUZZ_CHECK(untouched(buffer.get(), content.size() + 1));
    }
    // The last match needs the whole file.
    FUZZ_CHECK(get(content, key, nullptr, 0, KEY_VALUE_LAST_MATCH, fail_at, transient) == -1);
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

    // Read errors in the middle of the file and around the deciding line.
    const size_t decided_at = model::first_match_end(content, key);
    for (bool transient : {false, true}) {
        check_read_error(content, key, first, content.size() / 2, transient);
        if (decided_at != std::string::npos) {
            for (size_t before : {size_t{0}, size_t{1}, size_t{2}}) {
                if (decided_at >= before) {
                    check_read_error(content, key, first, decided_at - before, transient);
                }
            }
        }
    }

    // Bad parameters are refused before anything is read.
    FUZZ_CHECK(get(content, key, nullptr, 4, 0) == -1);
    FUZZ_CHECK(get(content, key, nullptr, 0, -1) == -1);
    return 0;
}
