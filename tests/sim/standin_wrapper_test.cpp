// The wrapper of a real tool: it runs the real program kept aside unless the
// scenario injects a failure, and records every call; and the list of what
// the simulator installs points at programs that exist.
#include "lib/cksum.h"
#include "lib/disk.h"
#include "updater/bios_files.h"
#include "updater/run_context.h"
#include "sim/appliance/standin_control.h"
#include "sim/package/package_builder.h"
#include "standin_test_support.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <csignal>
#include <set>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace standin_test;
using namespace test_support;

namespace {

TEST(StandinWrapper, RunsTheRealProgramUnlessAFailureIsInjected)
{
    ScratchDir root;
    StandinInstall install = standin_wrapper_for("/usr/bin/printf");
    EXPECT_EQ(install.appliance_path, "/usr/bin/printf");
    EXPECT_EQ(install.real_program, "/.sim/real/printf");
    // The layout an appliance gets: the wrapper in the tool's place, the real
    // program kept aside under the control root.
    ASSERT_EQ(mkdir((root / "bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / ".sim").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / ".sim/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(install.binary.c_str(), (root / "bin/printf").c_str()), 0);
    ASSERT_EQ(symlink("/usr/bin/printf", (root.path() + install.real_program).c_str()), 0);

    StandinBehaviour behaviour;
    behaviour.fail_on_call = 2;
    behaviour.fail_exit_code = 4;
    ASSERT_TRUE(standin_configure(root.path(), "printf", behaviour));

    RunResult first = run(root / "bin/printf", {"%s|", "a b", "c"}, root.path(), root.path());
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "a b|c|");
    RunResult second = run(root / "bin/printf", {"x"}, root.path(), root.path());
    EXPECT_EQ(second.status, 4);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(run(root / "bin/printf", {"y"}, root.path(), root.path()).out, "y");

    std::vector<StandinCall> calls = standin_calls(root.path(), "printf");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{root / "bin/printf", "%s|", "a b", "c"}));

    // A wrapper whose real program is missing says so and fails.
    ASSERT_EQ(symlink(install.binary.c_str(), (root / "bin/nosuch").c_str()), 0);
    RunResult missing = run(root / "bin/nosuch", {}, root.path(), root.path());
    EXPECT_EQ(missing.status, 127);
    EXPECT_NE(missing.err.find("/.sim/real/nosuch"), std::string::npos);
}

// A paused wrapper passes the whole output on and ends with the real
// program's status, also when it stops at a byte inside a write.
TEST(StandinWrapper, PausedOutputPassesThroughWhole)
{
    ScratchDir root;
    ASSERT_EQ(mkdir((root / ".sim").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / ".sim/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(standin_wrapper_for("/bin/sh").binary.c_str(), (root / "sh").c_str()), 0);
    ASSERT_EQ(symlink("/bin/sh", (root / ".sim/real/sh").c_str()), 0);
    StandinBehaviour paused;
    paused.extra = {{"pause_at_byte", "5"}, {"pause_ms", "1"}};
    ASSERT_TRUE(standin_configure(root.path(), "sh", paused));

    RunResult r = run(root / "sh", {"-c", "printf 'abcdefgh'; printf ij; exit 3"}, root.path(), root.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "abcdefghij");
}

// A wrapper paused until a file has been written stays at its byte, the call
// without an end, until the file is written; then the rest passes through.
TEST(StandinWrapper, PausedOutputWaitsForWritesOfTheWatchedFile)
{
    ScratchDir root;
    ASSERT_EQ(mkdir((root / ".sim").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / ".sim/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(standin_wrapper_for("/bin/sh").binary.c_str(), (root / "sh").c_str()), 0);
    ASSERT_EQ(symlink("/bin/sh", (root / ".sim/real/sh").c_str()), 0);
    const std::string watched = root / "progress";
    StandinBehaviour paused;
    paused.extra = {{"pause_at_byte", "5"}, {"resume_after_writes", "2"}, {"resume_watch", watched}};
    ASSERT_TRUE(standin_configure(root.path(), "sh", paused));

    // The runner's output file (standin_test_support.cpp names it).
    const std::string out = root / (".run.out." + std::to_string(getpid()));
    std::atomic<bool> done = false;
    bool stopped_at_the_byte = false;
    std::thread writer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string passed;
        while (!(read_file(out, passed) && passed == "abcde") && std::chrono::steady_clock::now() < deadline) {
            usleep(1000);
        }
        std::vector<StandinCall> calls = standin_calls(root.path(), "sh");
        stopped_at_the_byte = read_file(out, passed) && passed == "abcde" && calls.size() == 1 &&
                              !calls[0].end_ns.has_value();
        // Until the wrapper is through: it may not have set its watch yet.
        while (!done && std::chrono::steady_clock::now() < deadline) {
            write_file(watched, "written\n");
            usleep(1000);
        }
    });
    RunResult r = run(root / "sh", {"-c", "printf 'abcdefgh'; printf ij; exit 3"}, root.path(), root.path());
    done = true;
    writer.join();

    EXPECT_TRUE(stopped_at_the_byte);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "abcdefghij");
}

// The call chosen to interrupt the run kills the updater that started it,
// before the real program runs: here a shell named "updater" that started
// the wrapper. Every call also goes into the run's order with its process ids.
TEST(StandinWrapper, KillsTheUpdaterAtTheChosenCall)
{
    ScratchDir root;
    ASSERT_EQ(mkdir((root / "bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / ".sim").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / ".sim/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(standin_wrapper_for("/usr/bin/printf").binary.c_str(), (root / "bin/printf").c_str()), 0);
    ASSERT_EQ(symlink("/usr/bin/printf", (root / ".sim/real/printf").c_str()), 0);
    ASSERT_EQ(symlink("/bin/sh", (root / "updater").c_str()), 0);
    StandinBehaviour kill;
    kill.extra = {{"kill_updater_on_call", "2"}};
    ASSERT_TRUE(standin_configure(root.path(), "printf", kill));

    RunResult r = run(root / "updater", {"-c", "bin/printf one; bin/printf two; bin/printf three; echo survived"},
                      root.path(), root.path());
    EXPECT_EQ(r.status, -1) << "ended by a signal";
    EXPECT_EQ(r.out, "one");
    std::vector<StandinOrderedCall> order = standin_call_order(root.path());
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[1].tool, "printf");
    EXPECT_EQ(order[1].call.argv, (std::vector<std::string>{"bin/printf", "two"}));
    EXPECT_EQ(order[0].parent_pid, order[1].parent_pid) << "both started by the same shell";
    EXPECT_NE(order[0].pid, order[1].pid);

    // Without an updater among its callers the call kills nothing and fails.
    standin_reset(root.path(), "printf");
    EXPECT_EQ(run(root / "bin/printf", {"x"}, root.path(), root.path()).out, "x");
    RunResult alone = run(root / "bin/printf", {"y"}, root.path(), root.path());
    EXPECT_EQ(alone.status, 127);
    EXPECT_EQ(alone.out, "");
    EXPECT_NE(alone.err.find("no updater to kill"), std::string::npos) << alone.err;
}

// Inside a copy: the chosen call of cp writes the first half of its source
// in place of the target (into a directory under the source's name), then
// kills the updater; the rest of the run never happens.
TEST(StandinWrapper, KillsTheUpdaterInsideACopy)
{
    ScratchDir root;
    for (const char* dir : {"bin", ".sim", ".sim/real", "target"}) {
        ASSERT_EQ(mkdir((root / dir).c_str(), 0755), 0);
    }
    ASSERT_EQ(symlink(standin_wrapper_for("/bin/cp").binary.c_str(), (root / "bin/cp").c_str()), 0);
    ASSERT_EQ(symlink("/bin/cp", (root / ".sim/real/cp").c_str()), 0);
    ASSERT_EQ(symlink("/bin/sh", (root / "updater").c_str()), 0);
    ASSERT_TRUE(write_file(root / "image", "0123456789"));
    ASSERT_TRUE(write_file(root / "target/image", "old image, longer than half"));
    StandinBehaviour kill;
    kill.extra = {{"kill_updater_in_copy_on_call", "2"}};
    ASSERT_TRUE(standin_configure(root.path(), "cp", kill));

    RunResult r = run(root / "updater", {"-c", "bin/cp -f image copy; bin/cp -f image target; echo survived"},
                      root.path(), root.path());
    EXPECT_EQ(r.status, -1) << "ended by a signal";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(root / "copy"), "0123456789");
    EXPECT_EQ(read_file(root / "target/image"), "01234");

    // A source that is not there leaves the target alone, as cp does.
    standin_reset(root.path(), "cp");
    kill.extra = {{"kill_updater_in_copy_on_call", "1"}};
    ASSERT_TRUE(standin_configure(root.path(), "cp", kill));
    r = run(root / "updater", {"-c", "bin/cp -f nosuch target; echo survived"}, root.path(), root.path());
    EXPECT_EQ(r.status, -1) << "ended by a signal";
    struct stat st {};
    EXPECT_NE(stat((root / "target/nosuch").c_str(), &st), 0);
}

// The wrapper's call lasts as long as its real program, children included,
// and ends the way the real program ended, so that the call times of a run
// say where its time went and the caller sees no difference.
TEST(StandinWrapper, EndsWhenAndHowTheRealProgramEnds)
{
    ScratchDir root;
    ASSERT_EQ(mkdir((root / ".sim").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / ".sim/real").c_str(), 0755), 0);
    for (const char* tool : {"sh", "printf"}) {
        StandinInstall install = standin_wrapper_for(std::string("/bin/") + tool);
        ASSERT_EQ(symlink(install.binary.c_str(), (root / tool).c_str()), 0);
        ASSERT_EQ(symlink((std::string("/usr/bin/") + tool).c_str(), (root.path() + install.real_program).c_str()),
                  0);
    }
    std::string script = "'" + (root / "printf") + "' a; '" + (root / "printf") + "' b; exit 6";
    RunResult r = run(root / "sh", {"-c", script}, root.path(), root.path());
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "ab");

    std::vector<StandinCall> shells = standin_calls(root.path(), "sh");
    std::vector<StandinCall> prints = standin_calls(root.path(), "printf");
    ASSERT_EQ(shells.size(), 1u);
    ASSERT_EQ(prints.size(), 2u);
    for (const StandinCall& call : {shells[0], prints[0], prints[1]}) {
        ASSERT_TRUE(call.start_ns && call.end_ns) << call.argv[0];
    }
    std::vector<int64_t> order = {*shells[0].start_ns, *prints[0].start_ns, *prints[0].end_ns,
                                  *prints[1].start_ns, *prints[1].end_ns,   *shells[0].end_ns};
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << testing::PrintToString(order);

    // In the run's order the real shell, the wrapper's child, stands for the
    // wrapper's call: the calls it made have the wrapper as their parent.
    // The order carries the same times.
    std::vector<StandinOrderedCall> run_order = standin_call_order(root.path());
    ASSERT_EQ(run_order.size(), 3u);
    EXPECT_EQ(run_order[0].tool, "sh");
    for (size_t i : {1, 2}) {
        EXPECT_EQ(run_order[i].tool, "printf");
        EXPECT_EQ(run_order[i].parent_pid, run_order[0].pid) << i;
        EXPECT_EQ(run_order[i].call.start_ns, prints[i - 1].start_ns) << i;
        EXPECT_EQ(run_order[i].call.end_ns, prints[i - 1].end_ns) << i;
    }
    EXPECT_EQ(run_order[0].call.end_ns, shells[0].end_ns);

    // A real program killed by a signal: the caller sees the same signal, and
    // the call still has its end.
    RunResult killed = run(root / "sh", {"-c", "kill -TERM $$"}, root.path(), root.path());
    EXPECT_EQ(killed.signal, SIGTERM);
    shells = standin_calls(root.path(), "sh");
    ASSERT_EQ(shells.size(), 2u);
    EXPECT_TRUE(shells[1].end_ns.has_value());
}

// A wrapped shell runs its real program as a child, one process more between
// the updater and the call that interrupts the run: the call still kills the
// outermost updater, and ends with a time of its own.
// The call order once `count` calls are recorded and the last has its end;
// what is there after 30 s otherwise, so that a wrapper that never records
// its end fails the test instead of hanging it.
std::vector<StandinOrderedCall> calls_once_ended(const std::string& root, size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::vector<StandinOrderedCall> order = standin_call_order(root);
        bool ended = order.size() >= count && order[count - 1].call.end_ns.has_value();
        if (ended || std::chrono::steady_clock::now() > deadline) {
            return order;
        }
        usleep(1000);
    }
}

TEST(StandinWrapper, KillsTheUpdaterThroughAWrappedShell)
{
    ScratchDir root;
    ASSERT_EQ(mkdir((root / "bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / ".sim").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / ".sim/real").c_str(), 0755), 0);
    for (const char* tool : {"sh", "printf"}) {
        StandinInstall install = standin_wrapper_for(std::string("/bin/") + tool);
        ASSERT_EQ(symlink(install.binary.c_str(), (root / (std::string("bin/") + tool)).c_str()), 0);
        ASSERT_EQ(symlink((std::string("/usr/bin/") + tool).c_str(), (root.path() + install.real_program).c_str()),
                  0);
    }
    ASSERT_EQ(symlink("/bin/sh", (root / "updater").c_str()), 0);
    StandinBehaviour kill;
    kill.extra = {{"kill_updater_on_call", "2"}};
    ASSERT_TRUE(standin_configure(root.path(), "printf", kill));

    RunResult r = run(root / "updater",
                      {"-c", "bin/sh -c 'bin/printf one; bin/printf two || exit 9; bin/printf three'; echo survived"},
                      root.path(), root.path());
    EXPECT_EQ(r.status, -1) << "ended by a signal";
    EXPECT_EQ(r.out.find("survived"), std::string::npos) << r.out;
    // The wrapper that killed the updater outlives it and records the end
    // of its call afterwards: wait for that record, not for a time.
    std::vector<StandinOrderedCall> order = calls_once_ended(root.path(), 3);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].tool, "sh");
    EXPECT_EQ(order[1].parent_pid, order[0].pid);
    EXPECT_EQ(order[2].parent_pid, order[0].pid);
    EXPECT_EQ(order[2].call.argv, (std::vector<std::string>{"bin/printf", "two"}));
    EXPECT_TRUE(order[2].call.end_ns.has_value());
}

// Which stand-in goes where is the install table's to say; what can go wrong
// is a stand-in that was not built, two in one place, or a place that is not
// where the product calls the tool (the paths its headers name).
TEST(StandinInstalls, EveryStandinIsBuiltAndSitsWhereTheProductCallsIt)
{
    std::set<std::string> places;
    for (const StandinInstall& install : standin_installs()) {
        EXPECT_EQ(access(install.binary.c_str(), X_OK), 0) << install.binary;
        EXPECT_EQ(install.appliance_path.rfind('/', 0), 0u) << install.appliance_path;
        EXPECT_TRUE(places.insert(install.appliance_path).second) << "twice: " << install.appliance_path;
    }
    for (const char* called : {SFDISK_PATH, CKSUM_TOOL_PATH, INSMOD_PATH, RMMOD_PATH, NCQ_SCRIPT_PATH}) {
        EXPECT_EQ(places.count(called), 1u) << called;
    }
    for (const char* tool : {"H2OFFT-Lx64", "afulnx_26_64", "afulnx_26_32"}) {
        EXPECT_EQ(access(standin_package_tool(tool).c_str(), X_OK), 0) << tool;
    }
    EXPECT_EQ(standin_package_tool("cksum"), "");
    EXPECT_EQ(access(standin_wrapper_for("/bin/cp").binary.c_str(), X_OK), 0);
}

}  // namespace
