// The packed string list driven by a byte program: appends, inserts at any
// place (gaps included), reads at valid and invalid indexes and explicit
// growth, checked after every step against a plain vector and against the
// block's own accounting.
#include "fuzz/fuzz_support.h"
#include "lib/error.h"
#include "lib/str_list.h"
#include "lib/str_list_block.h"

#include <climits>
#include <optional>
#include <vector>

namespace {

// Reads the program: each read past the end gives 0.
class Program {
public:
    Program(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return position_ >= size_; }
    uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    std::string text()
    {
        const size_t length = byte() * 4u + byte() % 4u;
        std::string t;
        while (t.size() < length && !done()) {
            t += static_cast<char>(byte());
        }
        return fuzz::c_text(t);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// A stored text, or a gap that reads as the empty text.
using Item = std::optional<std::string>;

void check_list(const STR_LIST* list, const std::vector<Item>& expected)
{
    FUZZ_CHECK(list->count == static_cast<int32_t>(expected.size()));
    FUZZ_CHECK(list->size >= STR_LIST_MIN_SIZE);
    const char* base = str_list_base(list);
    FUZZ_CHECK(list->empty == base + list->size - 1 && *list->empty == '\0');
    FUZZ_CHECK(reinterpret_cast<const char*>(str_list_items(list) + list->count) <= list->top);
    for (size_t i = 0; i < expected.size(); ++i) {
        const int32_t offset = str_list_items(list)[i];
        const char* got = list_get(list, static_cast<int>(i));
        FUZZ_CHECK(got == base + offset);
        FUZZ_CHECK(std::string(got) == expected[i].value_or(""));
        // Every item is the shared empty text or a text of the text area.
        // (An empty text stored first lands on the shared byte itself, and
        // growing the block then keeps it as the shared empty text.)
        if (offset != list->size - 1) {
            FUZZ_CHECK(offset >= list->top - base && offset + strlen(got) < static_cast<size_t>(list->size));
        }
        if (!expected[i]) {
            FUZZ_CHECK(got == list->empty);
        }
    }
    // The free bytes are exactly the room between the item array and the
    // lowest text.
    FUZZ_CHECK(list->free >= 0);
    FUZZ_CHECK(list->free == (list->top - base) - STR_LIST_HEADER_SIZE - STR_LIST_ITEM_SIZE * int64_t{list->count});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Program program(data, size);
    const int initial = program.byte() * 16 - 128;  // below the minimum too
    STR_LIST* list = list_alloc(initial);
    FUZZ_CHECK(list != nullptr);
    FUZZ_CHECK(list->size == (initial < STR_LIST_MIN_SIZE ? STR_LIST_MIN_SIZE : initial));
    std::vector<Item> expected;
    check_list(list, expected);

    while (!program.done()) {
        switch (program.byte() % 5) {
        case 0: {
            const std::string text = program.text();
            FUZZ_CHECK(list_append(&list, text.c_str()) == static_cast<int>(expected.size()));
            expected.emplace_back(text);
            break;
        }
        case 1: {
            // Any place from the start to a little past the end: a place
            // beyond the end leaves gaps.
            const int index = program.byte() % (static_cast<int>(expected.size()) + 8);
            const std::string text = program.text();
            FUZZ_CHECK(list_insert(&list, index, text.c_str()) == index);
            if (index < static_cast<int>(expected.size())) {
                expected.insert(expected.begin() + index, Item(text));
            } else {
                expected.resize(static_cast<size_t>(index));
                expected.emplace_back(text);
            }
            break;
        }
        case 2: {
            // Places that hold no item: refused, nothing changes.
            FUZZ_CHECK(list_get(list, -1 - program.byte()) == nullptr);
            FUZZ_CHECK(list_get(list, list->count + program.byte()) == nullptr);
            FUZZ_CHECK(error_code_get() == ERROR_BAD_PARAMETER);
            break;
        }
        case 3: {
            if (list->size < (1 << 20)) {
                STR_LIST* grown = list_expand(list);
                FUZZ_CHECK(grown != nullptr);
                list = grown;
            }
            break;
        }
        case 4: {
            FUZZ_CHECK(list_insert(&list, -1 - program.byte(), "x") == -1);
            FUZZ_CHECK(list_insert(&list, 0, nullptr) == -1);
            FUZZ_CHECK(list_append(nullptr, "x") == -1);
            // A place whose items alone could never fit a block whose size
            // fits the header: refused before the block grows at all.
            // (Places a little nearer are refused only once doubling fails,
            // after the block has grown towards a gigabyte.)
            const int32_t size_before = list->size;
            for (int far : {INT32_MAX, INT32_MAX - 7, 1 << 30}) {
                FUZZ_CHECK(list_insert(&list, far, "x") == -1);
                FUZZ_CHECK(error_code_get() == ERROR_OUT_OF_MEMORY);
            }
            FUZZ_CHECK(list->size == size_before);
            break;
        }
        }
        check_list(list, expected);
    }
    list_free(list);
    return 0;
}
