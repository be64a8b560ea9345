// The settings of one update run: filled at start-up from the command line,
// the configuration flags and the environment, then only read by the stages.
#pragma once

// The installation environment is told by a missing "/initrd"; there the
// script that turns the disks' NCQ off runs before anything is written.
#define INITRD_PATH "/initrd"
#define NCQ_SCRIPT_PATH "/usr/vexa/etc/rc.d/J30DisableNCQ.sh"

struct UpdateRunContext {
    char volume_path[32];        // at most 31 characters, default "/volume1"
    char package_dir[256];       // absolute path of the unpacked package
    bool group_update;           // -g
    bool network_install;        // on when "/initrd" does not exist
    bool support_ubifs_volume;   // configuration flag
    bool support_emmc_boot;      // configuration flag
    bool x86_platform;           // always on for this build
};

// Settings that only the update driver reads, beside the context.
struct UpdateDriverSettings {
    bool decompress;        // -x: always extract hda1.tgz
    bool final_stage_s;     // -s: end with "S" instead of "R"
    bool skip_analysis;     // -r: no analysis, no staging
    bool disk_version_mode; // -d
    int saved_cwd_fd;       // the directory to return to before exit, -1 when none
    const char* program_path;  // argv[0]: the package directory is its directory
};

// The one run of this process.
extern UpdateRunContext g_run;
extern UpdateDriverSettings g_settings;

// Puts the defaults in place: "/volume1", empty package directory, flags off,
// no saved directory.
void UPDTRunContextReset();
