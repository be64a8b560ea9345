// What happens when the run that repairs a power cut is itself cut, or
// fails. For a sample of one disk model's cut states, each state is put into
// an appliance and checked with e2fsck -p, as the installation environment
// does, and then:
//  - the package runs again on recording disks, and that run is cut again
//    as the same disk model cuts (evenly spaced among its states); each
//    such second cut is judged as a first one is (e2fsck, then the package
//    once more);
//  - the package runs again with its install failing (the fsync of the
//    installed rd.gz fails with EIO, so that it restores the backup), and
//    then once more as it is.
//
//   SecondCutSample sample = second_cut_sample(recording, model, states, 6, 6, work_dir);
//   second_cut_section(DiskModel::VolatileCache, sample, seconds)
#pragma once
#include "sim/measure/power_cuts.h"

#include <string>
#include <vector>

namespace applsim {

struct SecondCut {
    std::string first;   // the first cut's label
    std::string second;  // the repairing run's cut: "writes 1-40 (of 95 writes)"
    CutOutcome outcome;  // the second cut judged; outcome.error when it could not be
};

struct FailedRepair {
    std::string first;
    int failing_exit = -1;
    std::string failing_progress;
    bool boots_after_failure = false;  // both partitions pass the updater's checks
    bool next_good = false;            // the run after it leaves a complete update
    std::string next_left;             // where it left the appliance otherwise
    std::string error;
};

struct SecondCutSample {
    std::vector<SecondCut> cuts;
    std::vector<FailedRepair> failures;
    std::vector<std::string> not_recorded;  // first cuts whose repairing run could not be recorded, and why
};

// `states` evenly spaced first cuts, `cuts_per_state` second cuts of each
// repairing run; scratch files go under `work_dir`.
SecondCutSample second_cut_sample(const PowerCutRecording& recording, DiskModel model,
                                  const std::vector<CutState>& states, size_t first_cuts, size_t cuts_per_state,
                                  const std::string& work_dir);

// The document's section for one model's sample.
std::string second_cut_section(DiskModel model, const SecondCutSample& sample, long long seconds);

}  // namespace applsim
