#include "updater/extraction.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "lib/proc.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/working_dir.h"
#include "updater/progress.h"

using namespace test_support;

namespace {

struct ProgressCase {
    int64_t target_bytes;
    int64_t expected_kib;
    int progress;
};

TEST(ExtractionProgress, ScalesTheGrowthOfTheTargetTo70)
{
    const ProgressCase cases[] = {
        {0, 3000, 0},
        {1023, 1, 0},                   // whole KiB only
        {1000 * 1024, 3000, 23},        // a third: 33 % of 70
        {2700 * 1024, 3000, 63},        // 90 %: exactly 63, no rounding down to 62
        {3000 * 1024, 3000, 70},
        {6000 * 1024, 3000, 70},        // outgrew its announced size
        {INT64_MAX, 1, 70},             // no overflow on the way
        {1000 * 1024, 0, 0},            // nothing announced: nothing to divide by
        {1000 * 1024, -5, 0},
    };
    for (const ProgressCase& c : cases) {
        EXPECT_EQ(UPDTExtractionProgress(c.target_bytes, c.expected_kib), c.progress)
            << c.target_bytes << " bytes of " << c.expected_kib << " KiB";
    }
}

TEST(ExtractionProgress, NeverStepsBackWhileTheTargetGrows)
{
    const int64_t expected_kib = 777;
    int last = 0;
    for (int64_t bytes = 0; bytes <= 3 * expected_kib * 1024; bytes += 997) {
        int progress = UPDTExtractionProgress(bytes, expected_kib);
        ASSERT_GE(progress, last) << bytes;
        ASSERT_LE(progress, 70) << bytes;
        last = progress;
    }
    EXPECT_EQ(last, 70);
}

// Children are started the way the extraction starts its own, and each test
// checks that the child was reaped when the wait returned.
class ExtractionWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Nothing here may hang the test program; a wait that never ends
        // kills it instead.
        alarm(60);
        target_ = scratch_ / "VexaUpgrade.tar";
    }
    void TearDown() override { alarm(0); }

    template <typename Body>
    pid_t start_child(Body body)
    {
        pid_t pid = proc_fork_close_io();
        if (pid == 0) {
            body();
            _exit(0);
        }
        EXPECT_GT(pid, 0);
        return pid;
    }

    static void expect_reaped(pid_t pid)
    {
        errno = 0;
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    // Whether the progress file comes to begin with `prefix`; the wait
    // reports once a second, so 30 s is a deadline only a hung wait misses.
    static bool progress_comes_to(const std::string& prefix)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string progress;
        while (!read_file(UPDATE_PROGRESS_PATH, progress) || progress.rfind(prefix, 0) != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            usleep(1000);
        }
        return true;
    }

    // Runs the wait for `pid` beside the test and calls `end_child` once the
    // wait has reported twice (the second time after the test overwrote the
    // first record): the child ends while the wait is underway and after a
    // report interval has passed, however slow the machine. The wait's
    // result.
    int wait_ending_child_after_two_reports(pid_t pid, const std::function<void()>& end_child)
    {
        unlink(UPDATE_PROGRESS_PATH);
        int result = 1;
        std::thread waiter([&] { result = UPDTExtractionWait(pid, target_.c_str(), 100); });
        bool first = progress_comes_to("C:0:");
        EXPECT_TRUE(write_file(UPDATE_PROGRESS_PATH, "X:0:      "));
        bool second = first && progress_comes_to("C:0:");
        end_child();
        waiter.join();
        EXPECT_TRUE(first && second) << "the wait did not report twice";
        return result;
    }

    ScratchDir scratch_;
    std::string target_;
};

TEST_F(ExtractionWait, ResultFollowsHowTheChildEnded)
{
    struct Case {
        const char* name;
        void (*body)();
        int result;
    };
    const Case cases[] = {
        {"exit 0", [] { _exit(0); }, 0},
        {"exit 1", [] { _exit(1); }, -1},
        {"exit 26", [] { _exit(26); }, -1},
        {"killed", [] { raise(SIGKILL); }, -1},
    };
    for (const Case& c : cases) {
        pid_t pid = start_child(c.body);
        EXPECT_EQ(UPDTExtractionWait(pid, target_.c_str(), 100), c.result) << c.name;
        expect_reaped(pid);
    }
}

// A child terminated while the wait waits, after it has reported: a failure
// too, noticed without waiting for the child's shell any longer.
TEST_F(ExtractionWait, ChildTerminatedDuringTheWaitFails)
{
    pid_t pid = start_child([] {
        for (;;) {
            pause();
        }
    });
    EXPECT_EQ(wait_ending_child_after_two_reports(pid, [pid] { kill(pid, SIGTERM); }), -1);
    expect_reaped(pid);
}

// With child reaping disabled the system collects the child itself and its
// result is lost: that is a failed extraction, not a wait without end. The
// child ends while the wait is underway, and its shell (here a grandchild in
// its group that never ends by itself) must not outlive the failure: only the
// kill of the group ends it.
TEST_F(ExtractionWait, ChildThatCannotBeWaitedForFails)
{
    // The grandchild comes back to us once the child is gone, so that it can
    // be looked at and cleaned up here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
    int release[2];
    int grandchild_pipe[2];
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(grandchild_pipe), 0);
    pid_t pid = start_child([&] {
        setpgid(0, 0);
        close(release[1]);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            for (;;) {
                pause();
            }
        }
        (void)!write(grandchild_pipe[1], &grandchild, sizeof grandchild);
        char byte;
        (void)!read(release[0], &byte, 1);  // until the test lets it end
    });
    setpgid(pid, pid);
    close(release[0]);
    close(grandchild_pipe[1]);
    pid_t grandchild = 0;
    ASSERT_EQ(read(grandchild_pipe[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    close(grandchild_pipe[0]);

    int result = wait_ending_child_after_two_reports(pid, [&] { close(release[1]); });

    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(result, -1);
    expect_reaped(pid);
    // Gone, or a zombie that ended by the kill (when its end came after the
    // default action was back).
    bool ended = false;
    for (int i = 0; i < 10000 && !ended; ++i) {
        int status = 0;
        ended = waitpid(grandchild, &status, WNOHANG) == grandchild || (kill(grandchild, 0) != 0 && errno == ESRCH);
        if (!ended) {
            usleep(1000);
        }
    }
    EXPECT_TRUE(ended) << "the child's process group outlived the failed wait";
    if (!ended) {
        kill(grandchild, SIGKILL);
        waitpid(grandchild, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A child killed in the middle leaves its shell and xz behind; they are ended
// with it so that nothing keeps writing the target after the failure.
TEST_F(ExtractionWait, KilledChildTakesItsProcessGroupAlong)
{
    // Orphans of our children come back to us, so the grandchild can be
    // observed and reaped here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t pid = start_child([&] {
        setpgid(0, 0);
        pid_t grandchild = fork();
        if (grandchild == 0) {
            pause();
            _exit(0);
        }
        (void)!write(pipe_fds[1], &grandchild, sizeof grandchild);
        raise(SIGKILL);
    });
    setpgid(pid, pid);
    close(pipe_fds[1]);
    pid_t grandchild = 0;
    ASSERT_EQ(read(pipe_fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    close(pipe_fds[0]);

    EXPECT_EQ(UPDTExtractionWait(pid, target_.c_str(), 100), -1);
    expect_reaped(pid);
    int status = 0;
    ASSERT_EQ(waitpid(grandchild, &status, 0), grandchild);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// While the child runs, the progress file follows the target: at a third of
// the announced size the record reads "C" 23.
TEST_F(ExtractionWait, ReportsTheTargetsGrowthWhileTheChildRuns)
{
    const int64_t expected_kib = 300;
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    const std::string target = target_;
    pid_t pid = start_child([&] {
        close(release[1]);
        std::string third(static_cast<size_t>(expected_kib / 3 * 1024), 'x');
        write_file(target, third);
        char byte;
        (void)!read(release[0], &byte, 1);  // until the test lets it end
        _exit(0);
    });
    close(release[0]);
    UPDTProgressSet('C', 0);

    int result = 1;
    std::thread waiter([&] { result = UPDTExtractionWait(pid, target.c_str(), expected_kib); });
    bool shown = progress_comes_to("C:23:");
    close(release[1]);
    waiter.join();

    EXPECT_TRUE(shown) << read_file(UPDATE_PROGRESS_PATH);
    EXPECT_EQ(result, 0);
    expect_reaped(pid);
}

class ExtractArchive : public ExtractionWait {
protected:
    // An xz archive of `content` at `path`, made with the system's xz.
    static void make_archive(const std::string& path, const std::string& content)
    {
        ASSERT_TRUE(write_xz_file(path, content)) << path;
    }
};

TEST_F(ExtractArchive, DecompressesIntoTheTarget)
{
    const std::string content(200 * 1024, 'r');
    std::string source = scratch_ / "hda1.tgz";
    make_archive(source, content);
    ASSERT_EQ(UPDTExtractArchive(source.c_str(), target_.c_str(), 200), 0);
    EXPECT_EQ(read_file(target_), content);
}

TEST_F(ExtractArchive, FailingXzFailsTheExtraction)
{
    std::string source = scratch_ / "hda1.tgz";
    write_file(source, "this is no xz archive");
    EXPECT_EQ(UPDTExtractArchive(source.c_str(), target_.c_str(), 200), -1);
}

// Paths reach the shell as single words: blanks, quotes, ";" and "$(...)" in
// them name files, they run nothing.
TEST_F(ExtractArchive, HostilePathsRunNothingElse)
{
    scratch_.make_dirs("cwd");
    std::string dir = scratch_ / "pkg 'a; touch pwned; ' $(touch pwned2) \"b";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string source = dir + "/hda1.tgz";
    std::string target = dir + "/VexaUpgrade.tar";
    make_archive(source, "root file system");

    int result = -1;
    {
        WorkingDirectory in_cwd(scratch_ / "cwd");
        ASSERT_TRUE(in_cwd.entered());
        result = UPDTExtractArchive(source.c_str(), target.c_str(), 1);
    }

    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_file(target), "root file system");
    EXPECT_FALSE(exists(scratch_ / "cwd/pwned"));
    EXPECT_FALSE(exists(scratch_ / "cwd/pwned2"));
}

}  // namespace
