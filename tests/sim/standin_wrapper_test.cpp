// The wrapper of a real tool: it runs the real program kept aside unless the
// scenario injects a failure, and records every call; and the list of what
// the simulator installs points at programs that exist.
#include "sim/standin_control.h"
#include "standin_test_support.h"
#include "tests/support/scratch_dir.h"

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

TEST(StandinInstalls, EveryStandinIsBuiltAndGoesToItsPlace)
{
    std::vector<std::pair<std::string, std::string>> places;
    for (const StandinInstall& install : standin_installs()) {
        EXPECT_EQ(access(install.binary.c_str(), X_OK), 0) << install.binary;
        places.emplace_back(install.binary.substr(install.binary.rfind('/') + 1), install.appliance_path);
    }
    EXPECT_EQ(places, (std::vector<std::pair<std::string, std::string>>{
                          {"cksum", "/usr/bin/cksum"},
                          {"sfdisk", "/sbin/sfdisk"},
                          {"insmod", "/sbin/insmod"},
                          {"rmmod", "/sbin/rmmod"},
                          {"J30DisableNCQ.sh", "/usr/vexa/etc/rc.d/J30DisableNCQ.sh"},
                      }));
    for (const char* tool : {"H2OFFT-Lx64", "afulnx_26_64", "afulnx_26_32"}) {
        EXPECT_EQ(access(standin_package_tool(tool).c_str(), X_OK), 0) << tool;
    }
    EXPECT_EQ(standin_package_tool("cksum"), "");
    EXPECT_EQ(access(standin_wrapper_for("/bin/cp").binary.c_str(), X_OK), 0);
}

}  // namespace
