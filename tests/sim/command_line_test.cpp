// The appliance-sim command line: asking for the usage is no error, a command
// line it cannot use is one, with its reason on one line before the usage.
// Only cases that never build an appliance, so they run without root too.
#include "tests/sim/standin_test_support.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

namespace {

const std::string kUsageHead = "usage: appliance-sim COMMAND [OPTIONS]\n";

std::string appliance_sim()
{
    return std::string(BUILD_DIR) + "/sim/appliance-sim";
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* error_line;  // the first line on standard error; "" for none
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, UsageAndExitStatus)
{
    const CommandLineCase& c = GetParam();
    test_support::ScratchDir scratch;
    standin_test::RunResult r = standin_test::run(appliance_sim(), c.args, scratch.path(), scratch.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
        // The usage on standard output, nothing on standard error.
        EXPECT_EQ(r.out.rfind(kUsageHead, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(std::string(c.error_line) + "\n" + kUsageHead, 0), 0u) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CommandLineCase{"HelpAlone", {"--help"}, 0, ""},
        CommandLineCase{"ShortHelpAlone", {"-h"}, 0, ""},
        CommandLineCase{"HelpAfterCheck", {"check", "--help"}, 0, ""},
        CommandLineCase{"HelpAfterCheckOptions", {"check", "--package", "/nonexistent", "-h"}, 0, ""},
        CommandLineCase{"HelpAfterInterruptions", {"interruptions", "--jobs", "2", "--help"}, 0, ""},
        CommandLineCase{"HelpAfterSweep", {"sweep", "-h"}, 0, ""},
        CommandLineCase{"NoCommand", {}, 2, "appliance-sim: no command given"},
        CommandLineCase{"UnknownCommand", {"frobnicate"}, 2, "appliance-sim: unknown command frobnicate"},
        CommandLineCase{"UnknownOption", {"check", "--bogus"}, 2, "appliance-sim: unknown or incomplete option --bogus"},
        CommandLineCase{"IncompleteOption", {"check", "--package"}, 2,
                        "appliance-sim: unknown or incomplete option --package"},
        CommandLineCase{"CheckWithoutPackage", {"check"}, 2,
                        "appliance-sim: check needs --package DIR with an unpacked update package"},
        // A number that does not parse is refused, never read as another
        // number (atoi read "abc" as 0, then 1 job).
        CommandLineCase{"JobsNotANumber", {"powercuts", "--jobs", "abc"}, 2,
                        "appliance-sim: --jobs takes a whole number from 1 to 64, not abc"},
        CommandLineCase{"JobsZero", {"interruptions", "--jobs", "0"}, 2,
                        "appliance-sim: --jobs takes a whole number from 1 to 64, not 0"},
        CommandLineCase{"PerCommandWithTrailingText", {"powercuts", "--per-command", "5x"}, 2,
                        "appliance-sim: --per-command takes a whole number from 1 to 100000, not 5x"},
        CommandLineCase{"VolumeSizeNegative", {"check", "--volume-kib", "-5"}, 2,
                        "appliance-sim: --volume-kib takes a whole number of KiB, not -5"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

}  // namespace
