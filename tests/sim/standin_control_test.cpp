// The control protocol every stand-in follows: the scenario's settings reach
// the tool, calls are counted and recorded exactly, and the real tool behind
// a wrapper runs unless a failure is injected.
#include "sim/appliance/standin_control.h"
#include "sim/in_appliance/standins/standin_protocol.h"
#include "standin_test_support.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace standin_test;
using namespace test_support;

namespace {

const std::string kNcq = "J30DisableNCQ.sh";

TEST(StandinControl, EscapingRoundTripsEveryByte)
{
    const std::string cases[] = {
        "", "plain", "two words", "tab\there", "new\nline\n", "back\\slash", "\\n literally",
        "trailing\\", std::string("nul\0byte", 8), "\x01\x1f\x7f", "ümlaut",
    };
    for (const std::string& text : cases) {
        std::string escaped = standin::escape(text);
        EXPECT_EQ(escaped.find_first_of("\n\t"), std::string::npos) << escaped;
        EXPECT_EQ(standin::unescape(escaped), text) << escaped;
    }
}

TEST(StandinControl, ConfigurationReachesTheToolUnchanged)
{
    ScratchDir root;
    StandinBehaviour behaviour;
    behaviour.exit_code = 3;
    behaviour.output = "line one\n\tindented \\ line two\n";
    behaviour.has_output = true;
    behaviour.delay_ms = 20;
    behaviour.extra = {{"part1", "a=b c"}, {"error_output", "oops\n"}};
    ASSERT_TRUE(standin_configure(root.path(), kNcq, behaviour));

    StandinBehaviour read = standin::parse_control(read_file(root / (".sim/ctl/" + kNcq)));
    EXPECT_EQ(read.exit_code, 3);
    EXPECT_EQ(read.output, behaviour.output);
    EXPECT_TRUE(read.has_output);
    EXPECT_EQ(read.delay_ms, 20);
    EXPECT_EQ(read.extra, behaviour.extra);

    // The tool honours it: output, error output, status; the delay is only
    // seen to be survived.
    RunResult result = run(standin_program(kNcq), {}, root.path(), root.path());
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, behaviour.output);
    EXPECT_EQ(result.err, "oops\n");
}

TEST(StandinControl, WithoutControlFileTheToolSucceedsQuietly)
{
    ScratchDir root;
    RunResult result = run(standin_program(kNcq), {}, root.path(), root.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(standin_calls(root.path(), kNcq).size(), 1u);
}

TEST(StandinControl, FailsOnTheConfiguredCallOnly)
{
    ScratchDir root;
    StandinBehaviour behaviour;
    behaviour.fail_on_call = 2;
    behaviour.fail_exit_code = 9;
    behaviour.output = "ran\n";
    behaviour.has_output = true;
    ASSERT_TRUE(standin_configure(root.path(), kNcq, behaviour));

    std::vector<int> statuses;
    std::vector<std::string> outputs;
    for (int i = 0; i < 3; ++i) {
        RunResult result = run(standin_program(kNcq), {}, root.path(), root.path());
        statuses.push_back(result.status);
        outputs.push_back(result.out);
    }
    EXPECT_EQ(statuses, (std::vector<int>{0, 9, 0}));
    EXPECT_EQ(outputs, (std::vector<std::string>{"ran\n", "", "ran\n"}));
    // The failing call is recorded like the others.
    EXPECT_EQ(standin_calls(root.path(), kNcq).size(), 3u);

    // Forgetting the calls starts the count again.
    standin_reset(root.path(), kNcq);
    EXPECT_TRUE(standin_calls(root.path(), kNcq).empty());
    EXPECT_EQ(run(standin_program(kNcq), {}, root.path(), root.path()).status, 0);
    EXPECT_EQ(run(standin_program(kNcq), {}, root.path(), root.path()).status, 9);
}

TEST(StandinControl, ExitCodesListGivesEachCallItsStatus)
{
    ScratchDir root;
    StandinBehaviour behaviour;
    behaviour.exit_code = 4;
    behaviour.extra = {{"exit_codes", "1,,0"}};
    ASSERT_TRUE(standin_configure(root.path(), kNcq, behaviour));
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i) {
        statuses.push_back(run(standin_program(kNcq), {}, root.path(), root.path()).status);
    }
    // An empty entry and calls past the list fall back to exit_code.
    EXPECT_EQ(statuses, (std::vector<int>{1, 4, 0, 4}));
}

TEST(StandinControl, CallRecordsKeepArgumentsAndDirectoryExactly)
{
    ScratchDir root;
    std::string cwd = root / "dir with blank\tand tab";
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    const std::vector<std::string> args = {"plain", "two words", "tab\tin", "new\nline", "", "back\\slash\\n"};
    ASSERT_EQ(run(standin_program(kNcq), args, root.path(), cwd, "/usr/vexa/etc/rc.d/J30DisableNCQ.sh").status, 0);
    ASSERT_EQ(run(standin_program(kNcq), {"second"}, root.path(), root.path()).status, 0);

    std::vector<StandinCall> calls = standin_calls(root.path(), kNcq);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].cwd, cwd);
    std::vector<std::string> expected = {"/usr/vexa/etc/rc.d/J30DisableNCQ.sh"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(calls[0].argv, expected);
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{standin_program(kNcq), "second"}));
}

TEST(StandinControl, ConcurrentCallsAreAllCountedAndRecordedWhole)
{
    ScratchDir root;
    StandinBehaviour behaviour;
    behaviour.fail_on_call = 17;
    behaviour.fail_exit_code = 5;
    ASSERT_TRUE(standin_configure(root.path(), kNcq, behaviour));
    constexpr int kCalls = 24;
    std::vector<pid_t> children;
    for (int i = 0; i < kCalls; ++i) {
        pid_t child = fork();
        if (child == 0) {
            RunResult result = run(standin_program(kNcq), {"call", std::to_string(i)}, root.path(), root.path());
            _exit(result.status);
        }
        children.push_back(child);
    }
    int failed = 0;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        failed += WIFEXITED(status) && WEXITSTATUS(status) == 5;
    }
    // Exactly one call was number 17, and no record was torn.
    EXPECT_EQ(failed, 1);
    std::vector<StandinCall> calls = standin_calls(root.path(), kNcq);
    ASSERT_EQ(calls.size(), static_cast<size_t>(kCalls));
    for (const StandinCall& call : calls) {
        ASSERT_EQ(call.argv.size(), 3u);
        EXPECT_EQ(call.argv[1], "call");
        // Each call's times found its own record, the failing call's too.
        ASSERT_TRUE(call.start_ns && call.end_ns) << call.argv[2];
        EXPECT_LE(*call.start_ns, *call.end_ns);
    }
}

// A held call waits, recorded and without an end, until the file appears;
// then it does its work as usual.
TEST(StandinControl, HeldCallWaitsForTheFile)
{
    ScratchDir root;
    StandinBehaviour held;
    held.exit_code = 4;
    held.extra = {{"hold_until_exists", "/released"}};
    ASSERT_TRUE(standin_configure(root.path(), kNcq, held));

    bool ended_before_release = true;
    std::thread releaser([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<StandinCall> calls;
        while ((calls = standin_calls(root.path(), kNcq)).empty() && std::chrono::steady_clock::now() < deadline) {
            usleep(1000);
        }
        ended_before_release = calls.empty() || calls[0].end_ns.has_value();
        write_file(root / "released", "");
    });
    RunResult result = run(standin_program(kNcq), {}, root.path(), root.path());
    releaser.join();

    EXPECT_FALSE(ended_before_release);
    EXPECT_EQ(result.status, 4);
    std::vector<StandinCall> calls = standin_calls(root.path(), kNcq);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].end_ns.has_value());
}

// Times live beside the records: records without times (a call that has not
// ended, or written before calls had times) read as before, and a torn or
// stray time line gives no call a time.
TEST(StandinControl, CallTimesFindTheirRecordsOnly)
{
    std::vector<StandinCall> calls = standin::parse_calls(
        standin::call_record("/", {"a"}) + standin::call_record("/", {"b"}) + standin::call_record("/", {"c"}));
    standin::apply_times(standin::time_record(2, 50, 70) + "1\t40\n" + standin::time_record(3, 1, 2) +
                             standin::time_record(1, 90, 80) + standin::time_record(0, 10, 30),
                         &calls);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].start_ns, 10);
    EXPECT_EQ(calls[0].end_ns, 30);
    EXPECT_FALSE(calls[1].start_ns || calls[1].end_ns);
    EXPECT_EQ(calls[2].start_ns, 50);
    EXPECT_EQ(calls[2].end_ns, 70);
}

}  // namespace
