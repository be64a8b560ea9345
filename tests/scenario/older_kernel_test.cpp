// The updater on the oldest kernels it meets. The static program carries no
// kernel check of its own, so it starts on any of them; what it can do then
// is what the kernel answers. Before 2.6.39 the C library's fstat fails (it
// is built on fstatat's AT_EMPTY_PATH), so the key-value files of the
// analysis cannot be read: such an appliance sees the update start and be
// refused with code 9, and nothing else changes. From 2.6.39 on an update
// completes, although every call younger than the kernel fails (pidfd_open,
// getrandom, clone3, rseq, statx ...): each has its way around.
#include "scenario.h"

using namespace applsim;
using namespace scenario;

TEST(OlderKernel, UpdatesFrom2639AndIsRefusedBefore)
{
    if (updater_is_32bit()) {
        GTEST_SKIP() << "the older kernel's answers are given to 64-bit programs only";
    }
    struct Row {
        KernelVersion kernel;
        bool completes;
    };
    const Row rows[] = {
        {{3, 2, 0}, true},
        {{2, 6, 39}, true},
        {{2, 6, 38}, false},
        {{2, 6, 32}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kernel.text());
        // The loader of a dynamically linked updater (the sanitizer build)
        // stats its libraries the same way, so there it ends before the
        // updater's first line: nothing of the updater to see.
        if (!row.completes && updater_is_dynamic()) {
            continue;
        }
        auto appliance = appliance_with(noflash_package());
        ASSERT_NE(appliance, nullptr);
        RunRequest request = updater_request();
        request.older_kernel = row.kernel;

        RunResult r = appliance->run(request);

        if (row.completes) {
            ASSERT_TRUE(r.exited(0)) << r.describe();
            EXPECT_EQ(log_texts(r).back(), "Congratulations!! The update has been completed!!");
        } else {
            expect_refused(r, 9, nullptr);
            EXPECT_TRUE(logged(r, "fail to analyze, error = 9, Invalid argument"));
            ASSERT_FALSE(log_texts(r).empty()) << r.describe();
            EXPECT_EQ(log_texts(r).front(), "Start of the update...");
        }
    }
}
