/*
 * Collects what a run may leave on the host under a scratch path: loop devices whose backing file
 * lies inside it, mountinfo lines naming it, and processes whose root is inside it. Also builds
 * shell run requests and checks whether the boot semaphore key exists.
 */
#include "appliance_test_support.h"

#include "sim/host/host_files.h"
#include "sim/appliance/loop_device.h"

#include <climits>
#include <dirent.h>
#include <sys/sem.h>
#include <unistd.h>

namespace appliance_test {

applsim::RunRequest shell(const std::string& script, int timeout_ms)
{
    applsim::RunRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", script};
    request.timeout_ms = timeout_ms;
    return request;
}

std::vector<std::string> host_leftovers(const std::string& scratch)
{
    std::vector<std::string> found;
    for (const applsim::LoopBacking& loop : applsim::loop_list()) {
        // The trailing "/" makes this a starts-with test on paths inside the scratch area, not on
        // the scratch path itself.
        if (loop.backing_file.rfind(scratch + "/", 0) == 0) {
            found.push_back("loop" + std::to_string(loop.number) + " -> " + loop.backing_file);
        }
    }
    // An unreadable mountinfo becomes empty text, so it yields no mount findings.
    std::string mounts = applsim::read_file("/proc/self/mountinfo").value_or("");
    for (const std::string& line : lines(mounts)) {
        if (line.find(" " + scratch) != std::string::npos) {
            found.push_back("mount: " + line);
        }
    }
    DIR* proc = opendir("/proc");
    while (proc != nullptr) {
        struct dirent* entry = readdir(proc);
        if (entry == nullptr) {
            break;
        }
        char target[PATH_MAX];
        std::string link = std::string("/proc/") + entry->d_name + "/root";
        // readlink writes no terminating NUL, so one byte is kept free for it. Names that are not
        // processes, or links that cannot be read, give n <= 0 and are skipped.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (std::string(target).rfind(scratch + "/", 0) == 0) {
                found.push_back(std::string("process ") + entry->d_name + " rooted in " + target);
            }
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return found;
}

bool host_has_boot_semaphore()
{
    // With no IPC_CREAT flag, semget only looks up the key and returns -1 when no set exists.
    return semget(applsim::kBootSemaphoreKey, 0, 0) >= 0;
}

}  // namespace appliance_test
