/*
 * Tests a string list kept in a single block: the STR_LIST header, an array of int32 offsets
 * growing upward from just after it, and NUL-terminated texts packed downward from the block's
 * end. The block's last byte serves as the shared empty string that gap items point to. Each
 * stored text costs its length, one terminator byte and a four-byte item, and free counts what is
 * left. When a text does not fit, the list pointer passed by address is replaced with a larger
 * block. Most tests finish with consistent, which recomputes free from the stored items.
 */
#include "lib/str_list.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error.h"

namespace {

// Bytes taken by the header; the item array starts right after it, as items_of assumes.
constexpr int HEADER = static_cast<int>(sizeof(STR_LIST));

const char* block_of(const STR_LIST* list) { return reinterpret_cast<const char*>(list); }

// list + 1 steps over exactly one header, to the first int32 offset.
const int32_t* items_of(const STR_LIST* list) { return reinterpret_cast<const int32_t*>(list + 1); }

// Checks the block's bookkeeping against its content: the free bytes match
// header + items + stored texts, every item points at a text inside the text
// area or at the shared empty string, and the last byte is 0.
::testing::AssertionResult consistent(const STR_LIST* list)
{
    const char* base = block_of(list);
    // Gap items and the first text's terminator both rely on the block's last byte being the
    // shared empty string, holding 0.
    if (list->empty != base + list->size - 1 || *list->empty != '\0') {
        return ::testing::AssertionFailure() << "empty string is not the block's last byte";
    }
    const char* items_end = reinterpret_cast<const char*>(items_of(list) + list->count);
    // top is the lowest byte used by texts, so the item array must end at or below it.
    if (items_end > list->top) {
        return ::testing::AssertionFailure() << "item array runs into the texts";
    }
    long texts = 0;
    for (int i = 0; i < list->count; ++i) {
        const char* text = base + items_of(list)[i];
        // Gap items share the empty string and store no text, so they add nothing to the sum.
        if (text == list->empty) {
            continue;
        }
        if (text < list->top || text >= base + list->size) {
            return ::testing::AssertionFailure() << "item " << i << " points outside the text area";
        }
        texts += static_cast<long>(strlen(text)) + 1;
    }
    // For example, a 512-byte block holding only "/volume1" expects 512 - HEADER - 4 - 9 free
    // bytes, 13 fewer than an empty block.
    const long expected_free = list->size - HEADER - 4L * list->count - texts;
    if (list->free != expected_free) {
        return ::testing::AssertionFailure() << "free " << list->free << ", expected " << expected_free;
    }
    return ::testing::AssertionSuccess();
}

// Frees whatever block list holds at the end, including one that replaced the first when a call
// grew the list through &l.list.
struct ListOwner {
    STR_LIST* list;
    explicit ListOwner(int size) : list(list_alloc(size)) {}
    ~ListOwner() { list_free(list); }
};

}  // namespace

TEST(StrList, AllocRoundsSmallSizesUpTo512)
{
    struct Case {
        int requested;
        int size;
    } cases[] = {{-5, 512}, {0, 512}, {100, 512}, {512, 512}, {1024, 1024}, {1000, 1000}};
    for (const auto& c : cases) {
        ListOwner l(c.requested);
        ASSERT_NE(l.list, nullptr);
        EXPECT_EQ(l.list->size, c.size) << c.requested;
        EXPECT_EQ(l.list->count, 0);
        EXPECT_EQ(l.list->free, c.size - HEADER);
        EXPECT_EQ(l.list->mode, 0);
        EXPECT_EQ(l.list->top, block_of(l.list) + c.size);
        EXPECT_TRUE(consistent(l.list));
    }
    // A null list is accepted by list_free.
    list_free(nullptr);
}

TEST(StrList, EachItemCostsItsTextPlusFourBytes)
{
    ListOwner l(512);
    const int free_before = l.list->free;
    ASSERT_EQ(list_append(&l.list, "/volume1"), 0);
    EXPECT_EQ(l.list->count, 1);
    // 8 characters, 1 terminator and a 4-byte item make 13 bytes.
    EXPECT_EQ(l.list->free, free_before - 13);
    EXPECT_STREQ(list_get(l.list, 0), "/volume1");
    // The first text ends on the block's last byte: its NUL is the empty string.
    EXPECT_EQ(list_get(l.list, 0) + strlen("/volume1"), l.list->empty);
    ASSERT_EQ(list_append(&l.list, ""), 1);
    // The empty text stores its own terminator, so it costs 1 + 4 = 5 rather than the item alone.
    EXPECT_EQ(l.list->free, free_before - 13 - 5);
    EXPECT_STREQ(list_get(l.list, 1), "");
    EXPECT_TRUE(consistent(l.list));
}

TEST(StrList, InsertBeyondTheEndLeavesGapsThatReadEmpty)
{
    ListOwner l(512);
    const int free_before = l.list->free;
    ASSERT_EQ(list_insert(&l.list, 3, "/volume3"), 3);
    EXPECT_EQ(l.list->count, 4);
    // Items 0 to 3 cost 16 bytes, but only "/volume3" stores text, 8 + 1 = 9; the three gaps point
    // at the empty string.
    EXPECT_EQ(l.list->free, free_before - 9 - 4 * 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list_get(l.list, i), l.list->empty) << i;
        EXPECT_STREQ(list_get(l.list, i), "") << i;
    }
    EXPECT_STREQ(list_get(l.list, 3), "/volume3");
    // Filling a gap later inserts before it, like any index below the count.
    ASSERT_EQ(list_insert(&l.list, 1, "one"), 1);
    EXPECT_EQ(l.list->count, 5);
    EXPECT_STREQ(list_get(l.list, 1), "one");
    EXPECT_STREQ(list_get(l.list, 2), "");
    EXPECT_STREQ(list_get(l.list, 4), "/volume3");
    EXPECT_TRUE(consistent(l.list));
}

TEST(StrList, InsertInsideShiftsLaterItemsUp)
{
    ListOwner l(512);
    ASSERT_EQ(list_append(&l.list, "a"), 0);
    ASSERT_EQ(list_append(&l.list, "b"), 1);
    ASSERT_EQ(list_insert(&l.list, 0, "new"), 0);
    ASSERT_EQ(l.list->count, 3);
    EXPECT_STREQ(list_get(l.list, 0), "new");
    EXPECT_STREQ(list_get(l.list, 1), "a");
    EXPECT_STREQ(list_get(l.list, 2), "b");
    EXPECT_TRUE(consistent(l.list));
}

TEST(StrList, GrowsByDoublingAndKeepsEveryItem)
{
    ListOwner l(512);
    std::vector<std::string> expected;
    std::vector<int> sizes_seen{l.list->size};
    for (int i = 0; i < 400; ++i) {
        // i = 7, 57, and so on up to 357 gives eight gaps, each adding an empty item followed by
        // "gapped".
        if (i % 50 == 7) {
            // A gap: the item one past the end.
            ASSERT_EQ(list_insert(&l.list, l.list->count + 1, "gapped"), static_cast<int>(expected.size()) + 1);
            expected.push_back("");
            expected.push_back("gapped");
            continue;
        }
        std::string path = "/volume" + std::to_string(i) + "/@appstore/package";
        ASSERT_EQ(list_append(&l.list, path.c_str()), static_cast<int>(expected.size()));
        expected.push_back(path);
        if (l.list->size != sizes_seen.back()) {
            sizes_seen.push_back(l.list->size);
            // Re-read every item from the new block after each growth.
            for (size_t k = 0; k < expected.size(); ++k) {
                ASSERT_STREQ(list_get(l.list, static_cast<int>(k)), expected[k].c_str()) << k;
            }
            ASSERT_TRUE(consistent(l.list));
        }
    }
    // Each growth seen here doubles the block, starting from 512.
    EXPECT_EQ(sizes_seen, (std::vector<int>{512, 1024, 2048, 4096, 8192, 16384}));
    ASSERT_EQ(l.list->count, static_cast<int>(expected.size()));
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_STREQ(list_get(l.list, static_cast<int>(k)), expected[k].c_str()) << k;
        if (expected[k].empty()) {
            EXPECT_EQ(list_get(l.list, static_cast<int>(k)), l.list->empty) << k;
        }
    }
    EXPECT_TRUE(consistent(l.list));
}

// A text read from the list itself, inserted when the block must grow: the
// old block is freed by the growth, so the text must not be read from it.
TEST(StrList, TextFromTheSameListSurvivesTheGrowth)
{
    ListOwner l(512);
    const std::string long_text(300, 'x');
    ASSERT_EQ(list_append(&l.list, long_text.c_str()), 0);
    const int size_before = l.list->size;
    // 300 + 1 + 4 more bytes do not fit in what is left of the 512-byte block, so this append must
    // grow the list.
    ASSERT_EQ(list_append(&l.list, list_get(l.list, 0)), 1);
    EXPECT_GT(l.list->size, size_before);
    EXPECT_STREQ(list_get(l.list, 1), long_text.c_str());
    EXPECT_STREQ(list_get(l.list, 0), long_text.c_str());
    EXPECT_TRUE(consistent(l.list));
}

TEST(StrList, OneLongTextDoublesSeveralTimesAtOnce)
{
    ListOwner l(512);
    // Two gaps and "/volume1" come first, taking 12 + 9 bytes.
    ASSERT_EQ(list_insert(&l.list, 2, "/volume1"), 2);
    const std::string long_text(3000, 'x');
    ASSERT_EQ(list_append(&l.list, long_text.c_str()), 3);
    // 3000 + 1 + 4 more bytes push the total past 2048, so 512 doubles three times within one
    // call, to 4096.
    EXPECT_EQ(l.list->size, 4096);
    EXPECT_STREQ(list_get(l.list, 0), "");
    EXPECT_STREQ(list_get(l.list, 1), "");
    EXPECT_STREQ(list_get(l.list, 2), "/volume1");
    EXPECT_EQ(list_get(l.list, 3), long_text);
    EXPECT_TRUE(consistent(l.list));
}

TEST(StrList, ExpandCompactsCopiesModeAndReleasesTheOldBlock)
{
    STR_LIST* list = list_alloc(512);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list_insert(&list, 1, "b"), 1);
    ASSERT_EQ(list_insert(&list, 0, "a"), 0);
    list->mode = 7;
    // After this call only grown is freed below; the old block is not touched again.
    STR_LIST* grown = list_expand(list);  // `list` is gone from here on
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->size, 1024);
    EXPECT_EQ(grown->mode, 7);
    ASSERT_EQ(grown->count, 3);
    EXPECT_STREQ(list_get(grown, 0), "a");
    // The gap stays a gap in the new block, pointing at that block's empty string.
    EXPECT_EQ(list_get(grown, 1), grown->empty);
    EXPECT_STREQ(list_get(grown, 2), "b");
    // Texts are laid out again in index order from the end of the block.
    EXPECT_EQ(list_get(grown, 0), block_of(grown) + 1024 - 2);
    // "a" fills byte 1022 and ends on 1023, the empty string; "b" comes next below it, at 1020.
    EXPECT_EQ(list_get(grown, 2), block_of(grown) + 1024 - 4);
    EXPECT_TRUE(consistent(grown));
    list_free(grown);
}

TEST(StrList, BadArgumentsFailAndLeaveTheListAlone)
{
    ListOwner l(512);
    ASSERT_EQ(list_append(&l.list, "keep"), 0);
    const STR_LIST* before = l.list;
    const int free_before = l.list->free;
    STR_LIST* null_list = nullptr;

    struct Case {
        const char* what;
        int result;
    } cases[] = {
        {"insert, null list pointer", list_insert(nullptr, 0, "x")},
        {"insert, null list", list_insert(&null_list, 0, "x")},
        {"insert, null text", list_insert(&l.list, 0, nullptr)},
        {"insert, negative index", list_insert(&l.list, -1, "x")},
        {"append, null list pointer", list_append(nullptr, "x")},
        {"append, null list", list_append(&null_list, "x")},
        {"append, null text", list_append(&l.list, nullptr)},
    };
    // Each call ran while the array was built, and all must return -1; only the error code of the
    // last one is checked after the loop.
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, -1) << c.what;
    }
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
    EXPECT_EQ(l.list, before);
    EXPECT_EQ(l.list->count, 1);
    EXPECT_EQ(l.list->free, free_before);

    // The record is cleared before each list_get, so each ERROR_BAD_PARAMETER comes from that call
    // alone.
    error_set(0, nullptr, 0);
    EXPECT_EQ(list_get(l.list, -1), nullptr);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
    error_set(0, nullptr, 0);
    // Index 1 equals the count of 1, one past the last item.
    EXPECT_EQ(list_get(l.list, 1), nullptr);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
    error_set(0, nullptr, 0);
    EXPECT_EQ(list_get(nullptr, 0), nullptr);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
    EXPECT_EQ(list_expand(nullptr), nullptr);
}

TEST(StrList, SizeThatCannotFitAnyBlockIsRefusedWithoutGrowing)
{
    ListOwner l(512);
    ASSERT_EQ(list_append(&l.list, "/volume1"), 0);
    const STR_LIST* before = l.list;
    // Gap items up to this index would take 8 GiB: more than a block can hold.
    EXPECT_EQ(list_insert(&l.list, INT_MAX, "x"), -1);
    // Refused before the block changes: its address, size and count stay as they were.
    EXPECT_EQ(error_code_get(), ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(l.list, before);
    EXPECT_EQ(l.list->size, 512);
    EXPECT_EQ(l.list->count, 1);
    // Still usable afterwards.
    EXPECT_EQ(list_append(&l.list, "/volume2"), 1);
    EXPECT_STREQ(list_get(l.list, 0), "/volume1");
    EXPECT_TRUE(consistent(l.list));
}

TEST(StrList, ExpandRefusesABlockThatCannotDoubleAndKeepsIt)
{
    // Only the header is looked at before the refusal; a block on the stack
    // would also crash the test if it were released.
    STR_LIST huge{};
    // Doubling 1073741824 would give 2147483648, one past INT32_MAX, so no larger size can be
    // stored.
    huge.size = INT32_MAX / 2 + 1;
    error_set(0, nullptr, 0);
    EXPECT_EQ(list_expand(&huge), nullptr);
    EXPECT_EQ(error_code_get(), ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(huge.size, INT32_MAX / 2 + 1);
}
