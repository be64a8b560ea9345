/*
 * Checks the lib/proc helpers from the outside by running real children and looking at what they
 * see and what the caller gets back. The proc_fork variants run inside a throwaway helper process
 * whose directory, environment, nice value and standard streams are deliberately off. Each flag's
 * effect then shows up in a text the child writes back through a pipe. proc_exec and proc_execl
 * are checked on exit codes, signals, argument passing and SIGCHLD settings; proc_popen,
 * proc_fgets and proc_pclose on modes, stream wiring, bad input and leftover descriptors or
 * children. Several tests first plant a marker in the error record to see whether a call replaces
 * it.
 */
#include "lib/error.h"
#include "lib/proc.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace test_support;

// The child lists its variables by walking the process environment directly, so it sees exactly
// what clearenv and setenv left.
extern char** environ;

namespace {

// Planted before calls that should leave the error record alone, so a later read can tell an
// untouched record from a replaced one.
constexpr uint32_t kMarkerCode = 0x4242;

// Resets the error record to a known code and file name; error_file_get then returns "marker".
void set_marker_record() { error_set(kMarkerCode, "marker", 7); }

// The stream's text, read a line at a time through proc_fgets.
std::string read_lines(FILE* f)
{
    std::string out;
    char line[256];
    // Stops at the first null return, which covers both end of stream and a refusal; lines longer
    // than 255 characters arrive in several pieces and are joined unchanged.
    while (proc_fgets(line, sizeof line, f) != nullptr) {
        out += line;
    }
    return out;
}

// What a child sees of its surroundings, as one comparable text.
std::string describe_self()
{
    std::string text;
    char cwd[4096] = "?";
    // getcwd leaves the buffer's contents unspecified on failure, so "?" is written again to keep
    // the cwd line readable.
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        strcpy(cwd, "?");
    }
    text += std::string("cwd=") + cwd + "\n";
    text += "env=";
    // Each variable is followed by ";", so an empty environment gives "env=" and PATH alone gives
    // "env=PATH=/usr/bin:/bin;".
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        text += std::string(*e) + ";";
    }
    text += "\nstdio=";
    struct stat null_st {};
    // A stream counts as null only if it is a character device with the same device number as
    // /dev/null; the helper's pipe gives "other".
    stat("/dev/null", &null_st);
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        bool is_null = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev;
        text += is_null ? "null" : "other";
        text += fd < 2 ? "," : "\n";
    }
    // The helper is not a session leader, so "1" shows that the child started a session of its
    // own.
    text += std::string("leader=") + (getsid(0) == getpid() ? "1" : "0") + "\n";
    // -1 is a valid priority, so a getpriority failure can only be told apart through errno, which
    // is cleared first.
    errno = 0;
    text += "nice=" + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n";
    return text;
}

// Runs `start` in a throwaway helper process whose surroundings differ from
// what the flags ask for (nice 7, a scratch working directory, an extra
// variable, standard streams on a pipe), and returns what the started child
// reports about itself.
std::string observe_child(const std::function<pid_t()>& start, const std::string& start_dir, bool path_set)
{
    int report[2];
    // Both ends still pass through fork to the helper and its child; O_CLOEXEC only drops them
    // from a program the child executes.
    if (pipe2(report, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    // The helper takes the changed surroundings, so the test process keeps its own directory,
    // environment, priority and streams.
    pid_t helper = fork();
    if (helper == 0) {
        close(report[0]);
        (void)setpriority(PRIO_PROCESS, 0, 7);
        if (chdir(start_dir.c_str()) != 0) {
            _exit(3);
        }
        // After clearenv only PATH, if asked for, and EXTRA remain, which fixes the env line of
        // every expected text.
        clearenv();
        if (path_set) {
            setenv("PATH", "/usr/bin:/bin", 1);
        }
        setenv("EXTRA", "x", 1);
        int std_pipe[2];
        if (pipe(std_pipe) != 0) {
            _exit(3);
        }
        // The standard streams point at both ends of a pipe, so any stream the child does not move
        // to /dev/null reports "other".
        dup2(std_pipe[0], 0);
        dup2(std_pipe[1], 1);
        dup2(std_pipe[1], 2);
        // Only the started child writes a report; if start fails, or the helper exits early, the
        // caller gets an empty text.
        pid_t child = start();
        if (child == 0) {
            std::string text = describe_self();
            (void)!write(report[1], text.data(), text.size());
            _exit(0);
        }
        if (child < 0) {
            _exit(4);
        }
        int status;
        // Reaps the child so it does not linger; the report still ends only once every copy of its
        // write end is closed.
        waitpid(child, &status, 0);
        _exit(0);
    }
    // The caller's own copy of the write end must go first, or read_all would never see end of
    // input.
    close(report[1]);
    std::string text = read_all(report[0]);
    close(report[0]);
    int status = 0;
    // The helper's status is not used: a helper that failed early shows up as a missing or short
    // report.
    waitpid(helper, &status, 0);
    return text;
}

}  // namespace

// PROC_FLAGS_STANDARD moves the child to "/", keeps only PATH, puts its streams on /dev/null,
// starts a new session and resets nice to 0. PROC_FLAGS_KEEP_CWD does the same but keeps the
// directory. PROC_NULL_STDIO changes only the streams, and 0 changes nothing.
TEST(ProcFork, ChildFlagsAsObservedFromInsideTheChild)
{
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string here = "cwd=" + dir.path() + "\n";
    const std::string path_only = "env=PATH=/usr/bin:/bin;\n";
    const std::string both_vars = "env=PATH=/usr/bin:/bin;EXTRA=x;\n";
    const std::string prepared = "stdio=null,null,null\nleader=1\nnice=0\n";
    const std::string untouched = "stdio=other,other,other\nleader=0\nnice=7\n";
    struct Case {
        const char* name;
        int flags;
        bool path_set;
        std::string expected;
    } cases[] = {
        {"standard", PROC_FLAGS_STANDARD, true, "cwd=/\n" + path_only + prepared},
        {"standard without PATH", PROC_FLAGS_STANDARD, false, "cwd=/\nenv=\n" + prepared},
        {"keep cwd", PROC_FLAGS_KEEP_CWD, true, here + path_only + prepared},
        {"null stdio only", PROC_NULL_STDIO, true,
         here + both_vars + "stdio=null,null,null\nleader=0\nnice=7\n"},
        {"no flags", 0, true, here + both_vars + untouched},
    };
    for (const auto& c : cases) {
        const int flags = c.flags;
        EXPECT_EQ(observe_child([flags] { return proc_fork(flags); }, dir.path(), c.path_set), c.expected)
            << c.name;
    }
}

// proc_fork_close_io keeps the inherited directory, environment, priority and session and only
// puts the three standard streams on /dev/null.
TEST(ProcForkCloseIo, ChildHasOnlyItsStandardStreamsOnDevNull)
{
    ScratchDir dir;
    EXPECT_EQ(observe_child(proc_fork_close_io, dir.path(), true),
              "cwd=" + dir.path() + "\nenv=PATH=/usr/bin:/bin;EXTRA=x;\nstdio=null,null,null\nleader=0\nnice=7\n");
}

// A normal exit gives its code and leaves the error record alone; death by a signal gives -1 and
// sets ERROR_EXEC_FAILED.
TEST(ProcExec, ResultIsTheExitCodeOrMinusOneForASignal)
{
    struct Case {
        const char* script;
        int result;
        uint32_t record;  // what the error record holds afterwards
    } cases[] = {
        {"exit 0", 0, kMarkerCode},
        {"exit 3", 3, kMarkerCode},
        {"exit 255", 255, kMarkerCode},
        {"kill -9 $$", -1, ERROR_EXEC_FAILED},
        {"kill -TERM $$", -1, ERROR_EXEC_FAILED},
    };
    for (const auto& c : cases) {
        // Planted again each round so a code set by an earlier case cannot pass for this one.
        set_marker_record();
        EXPECT_EQ(proc_exec("/bin/sh", "-c", c.script, nullptr, nullptr), c.result) << c.script;
        EXPECT_EQ(error_code_get(), c.record) << c.script;
    }
}

// A program that cannot be run gives 255, the same result as one that exits with 255, and the
// planted record, file name included, survives.
TEST(ProcExec, MissingProgramGives255AndLeavesTheRecord)
{
    set_marker_record();
    EXPECT_EQ(proc_exec("/nonexistent/program", "a", nullptr, nullptr, nullptr), 255);
    EXPECT_EQ(error_code_get(), kMarkerCode);
    EXPECT_STREQ(error_file_get(), "marker");
}

TEST(ProcExecl, ArgumentsReachTheProgramVerbatim)
{
    ScratchDir dir;
    const std::string out = dir / "args";
    const char* odd[] = {"two words", "it's \"quoted\"", "$(echo injected)", "`id`", "; echo x", "*", ""};
    ASSERT_EQ(proc_execl("/bin/sh", PROC_FLAGS_STANDARD, "-c", "printf '[%s]\\n' \"$@\" > \"$0\"", out.c_str(),
                         odd[0], odd[1], odd[2], odd[3], odd[4], odd[5], odd[6], static_cast<const char*>(nullptr)),
              0);
    std::string expected;
    for (const char* a : odd) {
        expected += std::string("[") + a + "]\n";
    }
    EXPECT_EQ(read_file(out), expected);
}

TEST(ProcExecl, KeepCwdFlagResolvesRelativePathsFromTheCallersDirectory)
{
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir / "rd.gz", "image"));
    const std::string target = dir / "copy";
    // Descriptor of the current directory, used with fchdir to return to it without needing its
    // name.
    const int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // With KEEP_CWD, cp starts in the scratch directory, where the relative name rd.gz exists.
    const int keep = proc_execl("/bin/cp", PROC_FLAGS_KEEP_CWD, "-af", "rd.gz", target.c_str(),
                                static_cast<const char*>(nullptr));
    const int standard = proc_execl("/bin/cp", PROC_FLAGS_STANDARD, "-af", "rd.gz", (dir / "copy2").c_str(),
                                    static_cast<const char*>(nullptr));
    // The directory is restored before any check, so the rest of the test binary does not run
    // inside the scratch directory.
    EXPECT_EQ(fchdir(saved), 0);
    close(saved);
    EXPECT_EQ(keep, 0);
    EXPECT_EQ(read_file(target), "image");
    EXPECT_NE(standard, 0);  // "rd.gz" does not exist in "/"
}

// SA_NOCLDWAIT with the default handler lets the system collect children on its own. proc_exec
// still reports exit 3, and afterwards the caller's flag is set again.
TEST(ProcExec, ChildIsWaitedForEvenWhenSigchldSaysNoWait)
{
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &saved), 0);

    struct sigaction no_wait {};
    no_wait.sa_handler = SIG_DFL;
    no_wait.sa_flags = SA_NOCLDWAIT;
    ASSERT_EQ(sigaction(SIGCHLD, &no_wait, nullptr), 0);
    EXPECT_EQ(proc_exec("/bin/sh", "-c", "exit 3", nullptr, nullptr), 3);
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_TRUE(now.sa_flags & SA_NOCLDWAIT);

    // Ignored SIGCHLD: the system collects the child, the result is 0.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, nullptr), 0);
    // Same child as above, only the disposition differs, and the result drops from 3 to 0.
    EXPECT_EQ(proc_exec("/bin/sh", "-c", "exit 3", nullptr, nullptr), 0);

    // Puts back the disposition found at the start, so later tests collect their children
    // normally.
    sigaction(SIGCHLD, &saved, nullptr);
}

// "r" gives the child's stdout with stdin on /dev/null, "B" adds stderr to the pipe and "E" takes
// stderr instead of stdout. Of B and E the later letter wins, so "rEB" acts as "rB" and "rBE" as
// "rE"; "e" changes nothing seen here.
TEST(ProcPopen, ReadModesSelectWhichChildStreamsReachThePipe)
{
    // The child names what its standard input and error are, on stdout and stderr.
    const char* script = "echo out; echo err >&2; readlink /proc/self/fd/0";
    struct Case {
        const char* mode;
        std::string expected;
    } cases[] = {
        {"r", "out\n/dev/null\n"},
        {"re", "out\n/dev/null\n"},
        {"rB", "out\nerr\n/dev/null\n"},
        {"rE", "err\n"},
        {"rEB", "out\nerr\n/dev/null\n"},
        {"rBE", "err\n"},
    };
    for (const auto& c : cases) {
        FILE* f = proc_popen("/bin/sh", c.mode, "-c", script, static_cast<const char*>(nullptr));
        ASSERT_NE(f, nullptr) << c.mode;
        EXPECT_EQ(read_lines(f), c.expected) << c.mode;
        EXPECT_EQ(proc_pclose(f), 0) << c.mode;
    }
}

TEST(ProcPopen, StderrIsDevNullInReadMode)
{
    FILE* f = proc_popen("/bin/sh", "r", "-c", "readlink /proc/self/fd/2", static_cast<const char*>(nullptr));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_lines(f), "/dev/null\n");
    EXPECT_EQ(proc_pclose(f), 0);
}

TEST(ProcPopen, WriteModeFeedsTheChildsInput)
{
    ScratchDir dir;
    const std::string out = dir / "fed";
    // cat stores what the caller writes, then the shell appends where its own stdout points, which
    // in write mode is /dev/null.
    FILE* f = proc_popen("/bin/sh", "w", "-c", "cat > \"$0\"; out=$(readlink /proc/$$/fd/1); echo \"$out\" >> \"$0\"", out.c_str(),
                         static_cast<const char*>(nullptr));
    ASSERT_NE(f, nullptr);
    fputs("hello\n", f);
    // Closing the stream gives cat end of input; the file is read only after the child has been
    // collected.
    EXPECT_EQ(proc_pclose(f), 0);
    EXPECT_EQ(read_file(out), "hello\n/dev/null\n");
}

TEST(ProcPopen, CloseOnExecMarkOfTheCallersEndFollowsTheEMode)
{
    for (const char* mode : {"r", "re"}) {
        FILE* f = proc_popen("/bin/true", mode, static_cast<const char*>(nullptr));
        ASSERT_NE(f, nullptr);
        // FD_CLOEXEC is set on the caller's end exactly when the mode contains 'e'.
        const int fd_flags = fcntl(fileno(f), F_GETFD);
        EXPECT_EQ((fd_flags & FD_CLOEXEC) != 0, strchr(mode, 'e') != nullptr) << mode;
        proc_pclose(f);
    }
}

// Two directions, no direction, unknown or upper-case letters, a trailing space, and a null mode
// or path are each refused with ERROR_BAD_PARAMETER, and afterwards the set of open descriptors is
// the same as before.
TEST(ProcPopen, BadArgumentsAndModesAreRefused)
{
    struct Case {
        const char* path;
        const char* mode;
    } cases[] = {
        {"/bin/true", "rw"}, {"/bin/true", "wr"}, {"/bin/true", ""},  {"/bin/true", "e"},
        {"/bin/true", "rx"}, {"/bin/true", "R"},  {"/bin/true", "r "}, {"/bin/true", nullptr},
        {nullptr, "r"},
    };
    const auto before = open_fds();
    for (const auto& c : cases) {
        set_marker_record();
        EXPECT_EQ(proc_popen(c.path, c.mode, static_cast<const char*>(nullptr)), nullptr)
            << (c.mode ? c.mode : "(null)");
        EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER) << (c.mode ? c.mode : "(null)");
    }
    EXPECT_EQ(open_fds(), before);
}

TEST(ProcPopen, ChildDoesNotHoldAnotherOpenPopenPipe)
{
    // cat reads until end of input, so its close returns 0 only once no process besides the caller
    // holds the write end.
    FILE* first = proc_popen("/bin/cat", "w", static_cast<const char*>(nullptr));
    ASSERT_NE(first, nullptr);
    struct stat first_pipe {};
    ASSERT_EQ(fstat(fileno(first), &first_pipe), 0);
    // /proc shows a pipe descriptor's link as "pipe:[inode]", so this text names the first
    // stream's pipe in the second child's listing.
    const std::string first_name = "pipe:[" + std::to_string(first_pipe.st_ino) + "]";

    FILE* second = proc_popen("/bin/sh", "r", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; true",
                              static_cast<const char*>(nullptr));
    ASSERT_NE(second, nullptr);
    const std::string listing = read_stream(second);
    EXPECT_NE(listing.find("pipe:["), std::string::npos) << listing;  // its own pipe
    EXPECT_EQ(listing.find(first_name), std::string::npos) << listing;
    EXPECT_EQ(proc_pclose(second), 0);
    EXPECT_EQ(proc_pclose(first), 0);  // cat saw end of input
}

// The result is the status as waitpid fills it, not the exit code. Exit 1 gives 1 << 8 = 256, and
// a program that cannot be run exits with 127, giving 127 << 8.
TEST(ProcPclose, ReturnsTheRawWaitStatus)
{
    struct Case {
        const char* path;
        const char* arg1;
        const char* arg2;
        int status;
    } cases[] = {
        {"/bin/sh", "-c", "exit 1", 256},
        {"/bin/sh", "-c", "exit 0", 0},
        {"/nonexistent/program", nullptr, nullptr, 127 << 8},
    };
    for (const auto& c : cases) {
        FILE* f = proc_popen(c.path, "r", c.arg1, c.arg2, static_cast<const char*>(nullptr));
        ASSERT_NE(f, nullptr) << c.path;
        read_lines(f);
        EXPECT_EQ(proc_pclose(f), c.status) << c.path;
    }
}

TEST(ProcPclose, RefusesStreamsItDidNotOpenAndLeavesThemOpen)
{
    FILE* foreign = tmpfile();
    ASSERT_NE(foreign, nullptr);
    // A stream from tmpfile was never opened by proc_popen, so the call fails with
    // ERROR_CHILD_FAILED and leaves it open, as the descriptor check and the write show.
    EXPECT_EQ(proc_pclose(foreign), -1);
    EXPECT_EQ(error_code_get(), ERROR_CHILD_FAILED);
    EXPECT_GE(fcntl(fileno(foreign), F_GETFD), 0);
    EXPECT_EQ(fputs("still open", foreign) >= 0, true);
    fclose(foreign);

    EXPECT_EQ(proc_pclose(nullptr), -1);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
}

TEST(ProcFgets, ReadsLinesAndRefusesBadArgumentsKeepingErrno)
{
    // printf turns the backslash-n in its format into a newline, so the stream holds "first", a
    // newline and "last", with no newline at the end.
    FILE* f = proc_popen("/usr/bin/printf", "r", "first\\nlast", static_cast<const char*>(nullptr));
    ASSERT_NE(f, nullptr);
    char buf[4] = "xyz";

    // If any call below touched errno, this value would change.
    errno = 1234;
    // A size of zero is refused outright and buf keeps its old text.
    EXPECT_EQ(proc_fgets(buf, 0, f), nullptr);
    EXPECT_EQ(error_code_get(), ERROR_BAD_PARAMETER);
    EXPECT_EQ(errno, 1234);
    EXPECT_STREQ(buf, "xyz");
    EXPECT_EQ(proc_fgets(buf, -1, f), nullptr);
    EXPECT_EQ(proc_fgets(nullptr, 4, f), nullptr);
    EXPECT_EQ(proc_fgets(buf, 4, nullptr), nullptr);
    EXPECT_EQ(errno, 1234);

    // A 4-byte buffer takes at most 3 characters per call.
    std::string got;
    while (proc_fgets(buf, sizeof buf, f) != nullptr) {
        got += std::string(buf) + "|";
    }
    // Each call returns at most 3 characters, so "first" and its newline come back as "fir" and
    // "st\n", and "last" as "las" and "t".
    EXPECT_EQ(got, "fir|st\n|las|t|");
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(proc_pclose(f), 0);
}

// Runs each path through the helpers once: exits, a signal, a missing program, both popen
// directions, a refused mode and a forked child. Afterwards the same descriptors must be open as
// before and no child may be left to collect.
TEST(ProcLifecycle, NoDescriptorOrChildLeftBehindOnAnyPath)
{
    ScratchDir dir;
    const auto before = open_fds();

    EXPECT_EQ(proc_exec("/bin/true", nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(proc_exec("/nonexistent/program", nullptr, nullptr, nullptr, nullptr), 255);
    EXPECT_EQ(proc_exec("/bin/sh", "-c", "kill -9 $$", nullptr, nullptr), -1);

    FILE* r = proc_popen("/bin/echo", "r", "x", static_cast<const char*>(nullptr));
    ASSERT_NE(r, nullptr);
    FILE* w = proc_popen("/bin/cat", "w", static_cast<const char*>(nullptr));
    ASSERT_NE(w, nullptr);
    // A missing program still yields a stream; the failure shows only at close, as exit code 127.
    FILE* missing = proc_popen("/nonexistent/program", "rB", static_cast<const char*>(nullptr));
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(proc_pclose(missing), 127 << 8);
    EXPECT_EQ(read_stream(r), "x\n");
    EXPECT_EQ(proc_pclose(r), 0);
    EXPECT_EQ(proc_pclose(w), 0);
    EXPECT_EQ(proc_popen("/bin/true", "x", static_cast<const char*>(nullptr)), nullptr);

    pid_t forked = proc_fork_close_io();
    if (forked == 0) {
        _exit(0);
    }
    ASSERT_GT(forked, 0);
    int status;
    ASSERT_EQ(waitpid(forked, &status, 0), forked);

    EXPECT_EQ(open_fds(), before);
    // Every child has been collected: nothing is left to wait for.
    errno = 0;
    // -1 with ECHILD means no child of this process, running or exited, remains.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
