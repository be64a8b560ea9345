#include "sim/appliance/host_sweep.h"

#include "lib/raii.h"
#include "sim/host/host_files.h"
#include "sim/appliance/loop_device.h"
#include "sim/appliance/scratch_area.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

namespace applsim {

bool in_scratch_area(const std::string& path)
{
    std::string prefix = std::string(kScratchParent) + "/" + kScratchPrefix;
    return path.rfind(prefix, 0) == 0;
}

namespace {

// The owner pid from "applsim.<pid>.<n>", 0 when the name does not parse.
pid_t owner_pid(const std::string& name)
{
    std::string rest = name.substr(std::string(kScratchPrefix).size());
    char* end = nullptr;
    long pid = strtol(rest.c_str(), &end, 10);
    return (end != rest.c_str() && *end == '.' && pid > 0) ? static_cast<pid_t>(pid) : 0;
}

bool process_alive(pid_t pid)
{
    return kill(pid, 0) == 0 || errno == EPERM;
}

// An area is stale when nobody holds its lock and its owner process is gone
// (the owner may still be between mkdir and flock) or is ourselves (an area
// we failed to remove earlier). On success the lock stays held in `lock`.
bool take_stale_area(const std::string& dir, const std::string& name, unique_fd* lock)
{
    pid_t owner = owner_pid(name);
    if (owner == 0) {
        return false;
    }
    if (owner != getpid() && process_alive(owner)) {
        return false;
    }
    unique_fd fd(open(path_join(dir, kScratchLockName).c_str(), O_RDWR | O_CLOEXEC));
    if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    *lock = std::move(fd);
    return true;
}

// The scratch area that holds `path`, e.g. /var/tmp/applsim.12.0.
std::string area_of(const std::string& path)
{
    std::string prefix = std::string(kScratchParent) + "/";
    size_t end = path.find('/', prefix.size());
    return end == std::string::npos ? path : path.substr(0, end);
}

}  // namespace

SweepReport sweep_stale_runs()
{
    SweepReport report;
    std::vector<std::string> stale;
    std::vector<unique_fd> locks;
    {
        for (const std::string& name : directory_names(kScratchParent)) {
            if (name.rfind(kScratchPrefix, 0) != 0) {
                continue;
            }
            std::string path = path_join(kScratchParent, name);
            unique_fd lock;
            if (is_directory(path) && take_stale_area(path, name, &lock)) {
                stale.push_back(path);
                locks.push_back(std::move(lock));
            }
        }
    }
    // Loops of live runs belong to them; loops of stale or removed areas are
    // leftovers (a loop whose area is gone shows its file as "(deleted)").
    for (const LoopBacking& loop : loop_list()) {
        if (!in_scratch_area(loop.backing_file)) {
            continue;
        }
        std::string area = area_of(loop.backing_file);
        bool area_stale = false;
        for (const std::string& s : stale) {
            area_stale = area_stale || s == area;
        }
        if (!area_stale && is_directory(area)) {
            continue;
        }
        if (loop_detach(loop.number)) {
            report.detached_loops.push_back(loop.number);
        } else {
            report.problems.push_back("loop" + std::to_string(loop.number) + " still holds " +
                                      loop.backing_file);
        }
    }
    for (const std::string& path : stale) {
        if (remove_tree(path)) {
            report.removed_areas.push_back(path);
        } else {
            report.problems.push_back("cannot remove " + path);
        }
    }
    return report;
}

void sweep_stale_runs_once()
{
    static std::once_flag once;
    std::call_once(once, [] { sweep_stale_runs(); });
}

}  // namespace applsim
