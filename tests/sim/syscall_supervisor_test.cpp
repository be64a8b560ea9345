// The system-call supervisor answers the chosen calls of the program a run
// starts, and only those: other occurrences, other files and the tools the
// program starts go to the kernel unless a rule names every process.
#include "appliance_test_support.h"
#include "sim/appliance/syscall_supervisor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/syscall.h>

using namespace applsim;

namespace {

// Test file content: ten digits, 26 letters and a newline, 37 bytes in all, so a 10-byte short
// read yields "0123456789".
const std::string kData = "0123456789abcdefghijklmnopqrstuvwxyz\n";

// One run of the appliance, with the outcome its rules must bring about.
struct Case {
    const char* what;
    std::vector<std::string> argv;  // argv[0] is the program
    std::vector<SyscallRule> rules;
    int exit_code;
    std::string out;
    // The answers are compared only by their beginnings because some answers go on with a pid.
    std::vector<std::string> answers;  // beginnings of the run's answers, in order
};

// Takes a copy, so the original rule stays limited to the program itself; the copy also reaches
// the tools it starts.
SyscallRule everywhere(SyscallRule rule)
{
    rule.every_process = true;
    return rule;
}

TEST(SyscallSupervisor, AnswersTheChosenCallsOfTheProgramOnly)
{
    std::unique_ptr<Appliance> appliance = appliance_test::make_appliance(sample_profile());
    ASSERT_NE(appliance, nullptr);
    ASSERT_TRUE(appliance->write_file("/data", kData));
    // Refuses the first open of /data with EACCES; an open of another path does not match.
    const SyscallRule refuse_open = fail_call("open", open_calls(), EACCES, 1, "/data");
    SyscallRule refuse_every_open = refuse_open;
    // Occurrence 0 is what the "every" name here stands for; the shell cases below then show that
    // process scope alone decides whether cat's open is refused.
    refuse_every_open.occurrence = 0;

    // For "counted only after its trigger", the first open of /data is the trigger, so only the
    // second fails: cat prints the data once and exits 1.
    const Case cases[] = {
        {"the program's open refused", {"/bin/cat", "/data"}, {refuse_open}, 1, "", {"open fail EACCES"}},
        {"only the n-th such call",
         {"/bin/cat", "/data", "/data"},
         {fail_call("open", open_calls(), EACCES, 2, "/data")},
         1,
         kData,
         {"open fail EACCES"}},
        {"counted only after its trigger",
         {"/bin/cat", "/data", "/data"},
         {after_call(fail_call("open", open_calls(), EACCES), open_calls(), "/data")},
         1,
         kData,
         {"open fail EACCES"}},
        {"another path goes on", {"/bin/cat", "/data"}, {fail_call("open", open_calls(), EACCES, 1, "/other")}, 0,
         kData, {}},
        {"the tools it starts go on", {"/bin/sh", "-c", "cat /data"}, {refuse_every_open}, 0, kData, {}},
        {"unless the rule covers every process",
         {"/bin/sh", "-c", "cat /data"},
         {everywhere(refuse_every_open)},
         1,
         "",
         {"open fail EACCES pid "}},
        {"a short read gives the first bytes",
         {"/bin/dd", "if=/data", "bs=100", "count=1", "status=none"},
         {short_read("read", "/data", 10)},
         0,
         kData.substr(0, 10),
         {"read short 10"}},
        {"uname's release", {"/bin/sh", "-c", "uname -r"}, {uname_release("2.6.32")}, 0, "2.6.32\n",
         {"uname 2.6.32 answer 0 pid "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunRequest request;
        request.program = c.argv[0];
        // argv[0] becomes the program, so only the rest are passed as arguments.
        request.args.assign(c.argv.begin() + 1, c.argv.end());
        request.syscall_rules = c.rules;
        RunResult result = appliance->run(request);
        EXPECT_TRUE(result.exited(c.exit_code)) << result.describe();
        EXPECT_EQ(result.stdout_text, c.out);
        // Asserted rather than expected, so the loop below never indexes past either vector.
        ASSERT_EQ(result.syscall_answers.size(), c.answers.size()) << result.describe();
        for (size_t i = 0; i < c.answers.size(); ++i) {
            // rfind from position 0 returning 0 means the answer starts with the expected text.
            EXPECT_EQ(result.syscall_answers[i].rfind(c.answers[i], 0), 0u) << result.syscall_answers[i];
        }
        // Every process a run starts must be gone once it returns.
        EXPECT_TRUE(result.procs_left.empty()) << result.describe();
    }
}

}  // namespace

// The supervisor makes the program's fsync itself on the same file and
// notes when it ran: what a disk receives meanwhile comes from that call.
TEST(SyscallSupervisor, TimedFsyncIsMadeOnTheSameFileAndNoted)
{
    std::unique_ptr<Appliance> appliance = appliance_test::make_appliance(sample_profile());
    ASSERT_NE(appliance, nullptr);
    ASSERT_TRUE(appliance->write_file("/data", kData));
    RunRequest request;
    request.program = "/bin/sync";
    request.args = {"/data"};
    request.syscall_rules = {timed_fsync("fsync")};

    RunResult result = appliance->run(request);

    ASSERT_TRUE(result.exited(0)) << result.describe();
    // A timed fsync is carried out rather than answered, so it leaves a note and no answer.
    EXPECT_TRUE(result.syscall_answers.empty()) << result.describe();
    ASSERT_EQ(result.syscall_notes.size(), 1u) << result.describe();
    long long start = 0;
    long long end = 0;
    char call[16] = {};
    char path[64] = {};
    // The widths 15 and 63 leave room for the terminator in the 16- and 64-byte buffers; a count
    // of 4 means every field after the tab was read.
    ASSERT_EQ(sscanf(result.syscall_notes[0].c_str(), "fsync\t%lld %lld %15s %63s", &start, &end, call, path), 4)
        << result.syscall_notes[0];
    // The recorded times are positive, and the call ends no earlier than it starts.
    EXPECT_GT(start, 0);
    EXPECT_LE(start, end);
    EXPECT_STREQ(call, "fsync");
    EXPECT_STREQ(path, "/data");
}
