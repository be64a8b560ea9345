// Everything the processes of a run need to know, prepared on the host before
// they are forked: the supervisor attaches the images, the namespace's init
// builds the mounts from it and starts the programs.
#pragma once
#include "sim/appliance/appliance_profile.h"
#include "sim/appliance/appliance_run.h"

#include <cstdint>
#include <string>
#include <vector>

namespace applsim {

struct PlannedImage {
    std::string image;  // host path of the image file
    std::string node;   // its device node inside the appliance, e.g. "/dev/vexaboot2"
    bool read_only = false;
};

struct PlannedVolume {
    std::string path;   // mount point inside the appliance
    int image = -1;     // index into RunPlan::images; -1: bind of its own directory
    std::string fstype = "ext4";
    bool read_only = false;
};

struct PlannedCopy {
    std::string source;  // host path
    std::string target;  // path inside the appliance
};

struct RunPlan {
    std::string root;        // host path of the appliance's "/"
    std::string usr_upper;   // overlay layers of /usr
    std::string usr_work;
    std::string log_socket;  // bound by the host, mounted on /dev/log
    std::string stdout_path;
    std::string stderr_path;
    std::string companion_log_prefix;
    std::vector<std::string> host_dir_binds;  // top-level dirs that are not /usr symlinks on this host

    std::vector<PlannedImage> images;
    std::vector<PlannedVolume> volumes;
    InstallFlag install_flag = InstallFlag::Counter;
    bool semaphores_unavailable = false;  // no semaphore set may exist (SEMMNI 0)
    std::vector<std::string> null_nodes;  // further /dev nodes like /dev/null
    bool dev_read_only = false;
    std::optional<std::string> hw_version;
    std::vector<PlannedCopy> copies;
    std::map<std::string, uint64_t> free_kib;

    std::string program;
    std::vector<std::string> argv;
    std::string cwd;
    std::vector<std::string> env;
    int timeout_ms = 0;
    std::string timeout_trigger;  // inside the appliance; "": none (RunRequest::timeout_once_exists)
    int timeout_after_trigger_ms = 0;
    bool linux32 = false;  // the program (not the companions) runs with PER_LINUX32
    uint64_t open_files_limit = 0;  // RLIMIT_NOFILE of the program; 0: unchanged
    bool sigchld_ignored = false;   // the program starts with SIGCHLD ignored
    uint64_t tmp_kib = 0;           // /tmp is a tmpfs of this size; 0: a directory of the root
    std::string shipped_program;                // path inside the appliance of the program under test
    // Calls the supervisor answers instead of the kernel: the run's own
    // rules, then an older kernel's, then the progress trace.
    std::vector<SyscallRule> syscall_rules;
    std::vector<CompanionRequest> companions;
};

// The supervisor's name for the writes of the progress trace
// (RunRequest::trace_progress).
inline constexpr const char* kProgressTraceName = "progress";

// Name of the file that takes up the space of a volume with a set free space.
inline constexpr const char* kFillerName = ".applsim-filler";

}  // namespace applsim
