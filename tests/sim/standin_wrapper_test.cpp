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
