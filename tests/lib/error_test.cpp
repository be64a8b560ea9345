/*
 * Checks the process-wide error record and the file helpers beside it, each test on its own
 * scratch directory. error_log_set appends its message plus a newline to the named file and, on
 * failure, fills the record that error_code_get, error_line_get and error_file_get read back. A
 * later success leaves that record untouched, so it always shows the most recent failure.
 * file_truncate empties or creates a file and returns 0 even for a directory or a null path.
 */
#include "lib/error.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace test_support;

// The record of a fresh process: CTest runs every test in a process of its
// own (run it alone with --gtest_filter when running the program by hand).
TEST(ErrorRecord, EmptyBeforeAnyFailureThenKeepsLastFailureAcrossSuccesses)
{
    EXPECT_EQ(error_code_get(), 0u);
    EXPECT_EQ(error_line_get(), 0);
    EXPECT_EQ(error_file_get(), nullptr);
    ScratchDir dir;
    // A null path is the failure used to fill the record. The file name is recorded as the bare
    // "error_log_set.cpp", not as a path.
    ASSERT_EQ(error_log_set(nullptr, "x"), -1);
    const uint32_t code = error_code_get();
    const int line = error_line_get();
    EXPECT_EQ(code, ERROR_BAD_PARAMETER);
    EXPECT_STREQ(error_file_get(), "error_log_set.cpp");
    EXPECT_GT(line, 0);

    // A success after the failure must keep code, line and file exactly as the failure left them.
    ASSERT_EQ(error_log_set((dir / "log").c_str(), "fine"), 0);
    EXPECT_EQ(error_code_get(), code);
    EXPECT_EQ(error_line_get(), line);
    EXPECT_STREQ(error_file_get(), "error_log_set.cpp");
}

TEST(ErrorLogSet, CreatesThenAppendsOneLineEach)
{
    ScratchDir dir;
    const std::string log = dir / "update.log";
    ASSERT_EQ(error_log_set(log.c_str(), "first"), 0);
    // The "%s" is written out literally, which shows the message is copied as text and never used
    // as a format string.
    ASSERT_EQ(error_log_set(log.c_str(), "second 100%s"), 0);
    EXPECT_EQ(read_file(log), "first\nsecond 100%s\n");
}

TEST(ErrorLogSet, FailuresRecordTheirCodeAndCreateNothing)
{
    ScratchDir dir;
    const std::string log = dir / "log";
    // A null message is refused before the file is opened, so no log file appears.
    EXPECT_EQ(error_log_set(log.c_str(), nullptr), -1);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
    EXPECT_NE(access(log.c_str(), F_OK), 0);

    // A missing parent directory makes the open fail, and that records a code different from the
    // bad-parameter one.
    EXPECT_EQ(error_log_set((dir / "missing/log").c_str(), "x"), -1);
    EXPECT_EQ(error_code_get(), ERROR_OPEN_FAILED);
}

TEST(FileTruncate, EmptiesOrCreatesAndLeavesDirectoriesAlone)
{
    ScratchDir dir;
    const std::string log = dir / "log";
    ASSERT_EQ(error_log_set(log.c_str(), "some text"), 0);
    EXPECT_EQ(file_truncate(log.c_str()), 0);
    EXPECT_EQ(read_file(log), "");

    const std::string fresh = dir / "fresh";
    EXPECT_EQ(file_truncate(fresh.c_str()), 0);
    EXPECT_EQ(access(fresh.c_str(), F_OK), 0);

    // Given a directory, the call still returns 0 and the directory stays a directory.
    EXPECT_EQ(file_truncate(dir.path().c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(file_truncate(nullptr), 0);
}
