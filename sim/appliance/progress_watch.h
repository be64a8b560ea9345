// The host's view of a run's progress file, read the way the appliance's
// user interface reads it: under a shared lock, never waiting for it.
#pragma once
#include "sim/appliance/progress_record.h"

#include <optional>
#include <string>
#include <vector>

namespace applsim {

class ProgressWatch {
public:
    explicit ProgressWatch(std::string path) : path_(std::move(path)) {}
    // Reads the file once; true when it holds a record different from the
    // last one seen.
    bool poll();
    const std::optional<ProgressRecord>& current() const { return current_; }
    const std::vector<ProgressRecord>& seen() const { return seen_; }

private:
    std::string path_;
    std::optional<ProgressRecord> current_;
    std::vector<ProgressRecord> seen_;
};

// "boot media", "staging", ... for a stage letter.
const char* stage_name(char stage);

}  // namespace applsim
