// The trimming and field splitting that both sides of the key-value grammar
// share, the line-key test built on them, and the board-name test that trims
// the DMI product name: every way of calling them, against the grammar.
#include "fuzz/fuzz_support.h"
#include "fuzz/key_value_model.h"
#include "lib/key_value.h"
#include "lib/system_patch_file.h"

#include <memory>
#include <vector>

namespace {

std::unique_ptr<char[]> copy_of(const std::string& text, size_t room)
{
    std::unique_ptr<char[]> buffer(new char[room]);
    memset(buffer.get(), 0x5A, room);
    memcpy(buffer.get(), text.c_str(), text.size() + 1);
    return buffer;
}

void check_trim(const std::string& text)
{
    const std::string expected = model::trim(text);
    const int length = static_cast<int>(expected.size());

    // In place, with a null destination and with the source itself.
    auto in_place = copy_of(text, text.size() + 1);
    FUZZ_CHECK(string_trim_space(in_place.get(), nullptr) == length);
    FUZZ_CHECK(std::string(in_place.get()) == expected);
    auto same = copy_of(text, text.size() + 1);
    FUZZ_CHECK(string_trim_space(same.get(), same.get()) == length);
    FUZZ_CHECK(std::string(same.get()) == expected);

    // Into a separate buffer of the smallest allowed size.
    auto source = copy_of(text, text.size() + 1);
    std::unique_ptr<char[]> destination(new char[text.size() + 1]);
    FUZZ_CHECK(string_trim_space(source.get(), destination.get()) == length);
    FUZZ_CHECK(std::string(destination.get()) == expected);
    FUZZ_CHECK(std::string(source.get()) == text);

    // To the start of a buffer whose source text sits further on.
    auto shared = std::unique_ptr<char[]>(new char[text.size() + 4]);
    memcpy(shared.get() + 3, text.c_str(), text.size() + 1);
    FUZZ_CHECK(string_trim_space(shared.get() + 3, shared.get()) == length);
    FUZZ_CHECK(std::string(shared.get()) == expected);

    // A destination inside the text, after its first byte: refused.
    if (!text.empty()) {
        auto inside = copy_of(text, text.size() + 1);
        FUZZ_CHECK(string_trim_space(inside.get(), inside.get() + text.size()) == -1);
        FUZZ_CHECK(std::string(inside.get()) == text);
    }
}

// The fields between delimiters that are not empty, in order.
std::vector<std::string> nonempty_fields(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> fields;
    std::string field;
    for (char c : text) {
        if (delimiters.find(c) != std::string::npos) {
            if (!field.empty()) {
                fields.push_back(field);
            }
            field.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty()) {
        fields.push_back(field);
    }
    return fields;
}

void check_split(const std::string& text, const std::string& delimiters)
{
    auto buffer = copy_of(text, text.size() + 1);
    char* cursor = buffer.get();
    std::vector<std::string> fields;
    while (const char* field = string_sep_nonempty(&cursor, delimiters.c_str())) {
        FUZZ_CHECK(field >= buffer.get() && field <= buffer.get() + text.size());
        fields.emplace_back(field);
    }
    FUZZ_CHECK(fields == nonempty_fields(text, delimiters));
    FUZZ_CHECK(string_sep_nonempty(&cursor, delimiters.c_str()) == nullptr);
}

void check_line_key(const std::string& line, const std::string& key)
{
    auto buffer = copy_of(line, line.size() + 1);
    const int matched = file_line_key_match(buffer.get(), key.c_str());
    FUZZ_CHECK(matched == (model::analyze(line, key).match ? 1 : 0));
    // A line that is no comment reads afterwards as its text before its
    // first "=": the writer takes the key text from there.
    if (!line.empty() && line[0] != '#' && line[0] != ';' && line.find_first_not_of('=') != std::string::npos) {
        FUZZ_CHECK(std::string(buffer.get()) == line.substr(0, line.find('=')));
    }
}

// The board test: the first line, at most 14 characters of it, trimmed.
void check_board_name(const std::string& text)
{
    std::string first = text.substr(0, 14);
    first = first.substr(0, first.find('\n') == std::string::npos ? first.size() : first.find('\n') + 1);
    FUZZ_CHECK(dmi_product_is_tavrenk(text.c_str()) == (model::trim(first) == "Tavrenk" ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = fuzz::bytes(data, size);
    const std::string text = fuzz::c_text(input);
    check_trim(text);
    check_board_name(text);

    // The first line also serves as a delimiter set and as a key for the
    // rest of the input.
    const auto [first, rest] = fuzz::split_first_line(input);
    const std::string head = fuzz::c_text(first);
    const std::string tail = fuzz::c_text(rest);
    check_split(tail, head.empty() ? std::string("=") : head.substr(0, 4));
    check_split(tail, "=");
    check_split(tail, "\n");
    check_line_key(tail, head);
    check_line_key(tail, model::trim(head));
    return 0;
}
