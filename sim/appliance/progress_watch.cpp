/*
 * Samples the progress file: each poll reopens it and takes a non-blocking shared lock, skipping a
 * writer instead of waiting for it; a record that differs from the current one becomes current and
 * joins the history.
 */
#include "sim/appliance/progress_watch.h"

#include "lib/raii.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace applsim {

bool ProgressWatch::poll()
{
    unique_fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        return false;  // no file yet, or a record is being written: next time
    }
    char buffer[128];
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    flock(fd.get(), LOCK_UN);
    if (n <= 0) {
        return false;
    }
    std::optional<ProgressRecord> record = parse_progress_record(std::string_view(buffer, static_cast<size_t>(n)));
    // Only changes count: the records A:1, A:1, P:2 leave two entries in seen_, while A:1, P:2,
    // A:1 leave three.
    if (!record || (current_ && *current_ == *record)) {
        return false;
    }
    current_ = record;
    seen_.push_back(*record);
    return true;
}

const char* stage_name(char stage)
{
    switch (stage) {
    case 'A':
        return "analysis";
    case 'P':
        return "boot media";
    case 'C':
        return "staging";
    case 'R':
        return "completed";
    case 'S':
        return "completed (-s)";
    default:
        return "?";
    }
}

}  // namespace applsim
