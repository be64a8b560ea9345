// Several recordings of the update set side by side: which states are judged
// in full (a state the start-up check gives up on must never be left out),
// and how the recordings' differences are counted per command.
#include "sim/measure/several_recordings.h"

#include <gtest/gtest.h>

using namespace applsim;

// Each case gives every state's command number, whether the start-up check gives up on it, the
// sample size per command, and the state indices expected to be judged. In the second case command
// 3 holds states 0 to 4: the sample of 2 takes 0 and 4, state 1 is added because the check gives
// up on it, and command 7's lone state 5 is judged whole.
TEST(SeveralRecordings, EveryStateTheCheckGivesUpOnAndAFewOfEachCommand)
{
    struct Case {
        const char* what;
        std::vector<int> commands;
        std::vector<bool> gives_up;
        size_t per_command;
        std::vector<size_t> judged;
    };
    // In the last case commands 2 and 9 alternate, yet a sample of 1 yields only states 0 and 1,
    // the first of each command.
    const Case cases[] = {
        {"a group smaller than the sample is judged whole", {-1, -1, 4}, {false, false, false}, 2, {0, 1, 2}},
        {"a larger group: its first and last, and what the check gives up on besides",
         {3, 3, 3, 3, 3, 7},
         {false, true, false, false, false, false},
         2,
         {0, 1, 4, 5}},
        {"every state the check gives up on, however many",
         {5, 5, 5, 5},
         {true, true, true, false},
         1,
         {0, 1, 2, 3}},
        {"groups are the commands, not neighbouring runs of them", {2, 9, 2, 9, 2}, {false, false, false, false, false},
         1, {0, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(states_to_judge(c.commands, c.gives_up, c.per_command), c.judged) << c.what;
    }
}

namespace {

// A recording whose only command, number 5, starts at time 100.
PowerCutRecording one_command_recording()
{
    PowerCutRecording recording;
    TimedCommand command;
    command.boundary.number = 5;
    command.boundary.argv = {"/bin/sync"};
    command.start_ns = 100;
    command.end_ns = 200;
    recording.commands.push_back(command);
    recording.disks.push_back({"boot", {}});
    return recording;
}

CutState state_at(int64_t time_ns, const std::string& label)
{
    CutState state;
    state.time_ns = time_ns;
    state.last_write = 1;
    state.label = label;
    return state;
}

}  // namespace

TEST(SeveralRecordings, DifferencesAreCountedPerCommandAndEveryStateNotRepairedIsNamed)
{
    // Both recordings hold command 5 from 100 to 200 ns, so every state below, at 150 to 170,
    // falls inside it.
    std::vector<PowerCutRecording> recordings = {one_command_recording(), one_command_recording()};
    RecordingPart first;
    first.recording = 0;
    first.made.states = {state_at(150, "writes 1-2"), state_at(160, "writes 1-3")};
    first.made.made = 2;
    first.gives_up = {false, false};
    first.judged = {0};
    first.outcomes = {CutOutcome {}};
    first.outcomes[0].rerun_good = true;
    // The second part copies the first, then adds a third state that the check gives up on and
    // whose rerun is not good, so its state count for command 5 is 3 against the first part's 2.
    RecordingPart second = first;
    second.recording = 1;
    second.made.states.push_back(state_at(170, "writes 4-6 of boot without 5"));
    second.made.made = 4;
    second.gives_up = {false, false, true};
    second.judged = {0, 2};
    second.outcomes.push_back(CutOutcome {});
    second.outcomes[1].rerun_good = false;

    // The spread line takes states made from 2 and 4, distinct states from the vector sizes 2 and
    // 3, and give-ups and unrepaired states from 0 and 1.
    const std::string text = several_recordings_section(recordings, {first, second}, 1);
    EXPECT_NE(text.find("the recordings differ in 1 of 1 commands"), std::string::npos) << text;
    EXPECT_NE(text.find("| 5: `/bin/sync` | 2 (0) | **3 (1)** |"), std::string::npos) << text;
    EXPECT_NE(text.find("| 2 | 5: `/bin/sync` | writes 4-6 of boot without 5 |"), std::string::npos) << text;
    // A state whose rerun was good is not named among those not repaired.
    EXPECT_EQ(text.find("| 1 | 5: `/bin/sync` | writes 1-2 |"), std::string::npos) << text;
    // The spread as measured, not one recording's count for all.
    EXPECT_NE(text.find("Spread over the 2 recordings: states made 2 to 4 (distinct: 2 to 3); `e2fsck -p` gives up "
                        "on 0 to 1; not repaired by a second run, of those judged in full: 0 to 1."),
              std::string::npos)
        << text;
}
