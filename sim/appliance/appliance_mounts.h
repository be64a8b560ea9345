// The mounts of a running appliance, made by the init process of its PID
// namespace inside the run's private mount namespace: nothing of this is seen
// by the host, and all of it goes when the namespace's last process ends.
#pragma once
#include "sim/appliance/run_plan.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace applsim {

// Builds /usr, /dev, /proc, the kernel files and the volumes under the root,
// copies pending files in and sets the requested free space. `image_devices`
// are the loop devices of plan.images, in the same order.
bool build_appliance_mounts(const RunPlan& plan, const std::vector<dev_t>& image_devices, std::string* error);

// Makes statfs of `dir` report exactly `kib` KiB available by growing or
// shrinking a filler file in it.
bool set_free_space(const std::string& dir, uint64_t kib, std::string* error);

struct MountEntry {
    std::string point;
    dev_t device = 0;  // the mounted file system's device (major:minor)
};
// Mount id -> its entry, of this process's mount namespace.
std::map<int, MountEntry> mount_table_snapshot();

}  // namespace applsim
