// The key-value writer on any file text: first input line the key, second
// the value, the rest the old file. The stream core is compared with the
// grammar for both formats the system writes; the file function is run on a
// real file in a private /tmp and must leave exactly what the core wrote.
#include "fuzz/fuzz_support.h"
#include "fuzz/key_value_model.h"
#include "fuzz/private_tmp.h"
#include "lib/error.h"
#include "lib/key_value.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kDirectory = "/tmp/kv";
constexpr const char* kPath = "/tmp/kv/settings.conf";
constexpr const char* kQuotedFormat = "%s=\"%s\"\n";

std::string rewrite(const std::string& content, const std::string& key, const std::string& value,
                    const char* format)
{
    fuzz::MemoryStream in(content);
    fuzz::OutputStream out;
    FUZZ_CHECK(key_value_stream_rewrite(in.get(), out.get(), key.c_str(), value.c_str(), format) == 0);
    return out.text();
}

// A read error in the middle of the old file, lasting or passing: the
// rewrite fails rather than write a copy whose lines the error cut apart.
void check_read_error(const std::string& content, const std::string& key, const std::string& value,
                      const char* format, size_t fail_at)
{
    if (fail_at >= content.size()) {
        return;
    }
    for (bool transient : {false, true}) {
        fuzz::MemoryStream in(content, fail_at, transient);
        fuzz::OutputStream out;
        FUZZ_CHECK(key_value_stream_rewrite(in.get(), out.get(), key.c_str(), value.c_str(), format) == -1);
        FUZZ_CHECK(error_code_get() == ERROR_WRITE_FAILED);
    }
}

void write_file(const std::string& content)
{
    FILE* f = fopen(kPath, "w");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(content.data(), 1, content.size(), f) == content.size());
    FUZZ_CHECK(fclose(f) == 0);
}

std::string read_file()
{
    FILE* f = fopen(kPath, "r");
    FUZZ_CHECK(f != nullptr);
    std::string content;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        content.append(chunk, n);
    }
    fclose(f);
    return content;
}

// A key the grammar can find again once it is written: it is its own
// trimmed form, holds no "=" or newline, and does not start a comment.
bool findable(const std::string& key)
{
    return !key.empty() && model::trim(key) == key && key.find('=') == std::string::npos &&
           key.find('\n') == std::string::npos && key[0] != '#' && key[0] != ';';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_enter_private_tmp();
    if (mkdir(kDirectory, 0755) != 0 && errno != EEXIST) {
        perror(kDirectory);
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto [key_line, after_key] = fuzz::split_first_line(fuzz::bytes(data, size));
    const auto [value_line, content] = fuzz::split_first_line(after_key);
    const std::string key = fuzz::c_text(key_line);
    const std::string value = fuzz::c_text(value_line);

    for (const char* format : {static_cast<const char*>(nullptr), kQuotedFormat}) {
        const bool quoted = format != nullptr;
        const std::string written = rewrite(content, key, value, format);
        FUZZ_CHECK(written == model::rewrite(content, key, value, quoted));

        if (findable(key)) {
            // Rewriting again changes nothing, and the reader finds the new
            // value (a line "key=" with nothing after it has none).
            FUZZ_CHECK(rewrite(written, key, value, format) == written);
            const std::string stored = quoted ? "\"" + value + "\"" : value;
            fuzz::MemoryStream in(written);
            const int found = key_value_stream_get(in.get(), key.c_str(), nullptr, 0, 0);
            FUZZ_CHECK(found == (stored.empty() ? 0 : static_cast<int>(model::trim(stored).size()) + 1));
        }

        check_read_error(content, key, value, format, content.size() / 2);
        const size_t decided_at = model::first_match_end(content, key);
        if (decided_at != std::string::npos && decided_at > 1) {
            check_read_error(content, key, value, format, decided_at - 2);
        }

        // The file function over an existing file, and over none.
        write_file(content);
        FUZZ_CHECK(file_set_key_value(kPath, key.c_str(), value.c_str(), format) == 1);
        FUZZ_CHECK(read_file() == written);
        FUZZ_CHECK(unlink(kPath) == 0);
        FUZZ_CHECK(file_set_key_value(kPath, key.c_str(), value.c_str(), format) == 1);
        FUZZ_CHECK(read_file() == model::entry(key, value, quoted));
        FUZZ_CHECK(unlink(kPath) == 0);
    }
    return 0;
}
