// The same complete update recorded several times. The kernel groups and
// orders its write-back a little differently on each run, so the states a
// cut can leave differ from one recording to the next; one recording's
// table can miss a state another run would leave. Judging every state of
// every recording in full would take an hour each, so each recording's
// states are looked at in two steps:
//  - every state gets the start-up check alone (e2fsck -p on its rebuilt
//    partitions, a fraction of a second): every state where the check
//    gives up is counted, and judged in full (each state left not repaired
//    by the table's recording was one of those);
//  - of the others, at most a few of each command's group, evenly spaced,
//    are judged in full, so that a kind of failure the check does not show
//    would still be seen.
// The section then sets the recordings side by side: their writes, their
// states per command (the differences counted), their outcomes, and every
// state not repaired, by recording.
//
//   RecordingPart part {r, model, cut_states(...)};
//   screen each state: part.gives_up[i]
//   part.judged = states_to_judge(commands_of_states(recording, states), part.gives_up, per_command);
//   several_recordings_section(recordings, parts, per_command)
#pragma once
#include "sim/measure/power_cuts.h"

#include <string>
#include <vector>

namespace applsim {

// One disk model's states of one recording, screened and partly judged.
struct RecordingPart {
    size_t recording = 0;  // its index in the list of recordings
    DiskModel model = DiskModel::Ordered;
    CutStateSet made;
    std::vector<bool> gives_up;        // per state of made.states: e2fsck -p gives up
    std::vector<size_t> judged;        // indexes into made.states, judged in full
    std::vector<CutOutcome> outcomes;  // in the order of `judged`
    long long seconds = 0;             // screening and judging
};

// The index into the recording's commands of each state's command (-1:
// before the first).
std::vector<int> commands_of_states(const PowerCutRecording& recording, const std::vector<CutState>& states);

// Which states are judged in full: every one where the start-up check gives
// up, and of the others at most `per_command` of each command's states,
// evenly spaced (the first and the last among them); ascending.
std::vector<size_t> states_to_judge(const std::vector<int>& commands, const std::vector<bool>& gives_up,
                                    size_t per_command);

// The document's part for the recordings side by side.
std::string several_recordings_section(const std::vector<PowerCutRecording>& recordings,
                                       const std::vector<RecordingPart>& parts, size_t per_command);

}  // namespace applsim
