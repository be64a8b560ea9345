/*
 * Owns a private scratch directory under a shared parent: create takes the first free name of the
 * form <prefix><pid>.<n>, makes it with mode 0700 and holds an exclusive flock on a lock file
 * inside it for as long as the area lives; the destructor removes the tree unless it is kept or
 * was never created.
 */
#include "sim/appliance/scratch_area.h"

#include "sim/host/host_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace applsim {

ScratchArea::~ScratchArea()
{
    if (!path_.empty() && !keep_) {
        remove_tree(path_);
    }
}

bool ScratchArea::create(std::string* error)
{
    // Shared by every area of the process, so successive areas try successive numbers.
    static unsigned next = 0;
    std::string base = std::string(kScratchParent) + "/" + kScratchPrefix + std::to_string(getpid()) + ".";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string candidate = base + std::to_string(next++);
        if (mkdir(candidate.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;  // left by an earlier process with our pid
            }
            *error = errno_text("mkdir " + candidate);
            return false;
        }
        unique_fd lock(open(path_join(candidate, kScratchLockName).c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            *error = errno_text("lock " + candidate);
            remove_tree(candidate);
            return false;
        }
        path_ = candidate;
        lock_ = std::move(lock);
        return true;
    }
    *error = "no free scratch directory name under " + base;
    return false;
}

}  // namespace applsim
