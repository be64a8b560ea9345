// Entry of the system updater: start-up, command line, installation
// environment, then the disk-version answer or the update run.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "boot/platform.h"
#include "lib/key_value.h"
#include "lib/log.h"
#include "updater/command_line.h"
#include "updater/disk_version.h"
#include "updater/mount_helpers.h"
#include "updater/package_dir.h"
#include "updater/progress.h"
#include "updater/run_context.h"
#include "updater/run_sequence.h"
#include "updater/update_log.h"

namespace {


// Everything here happens before the command line is looked at, so that
// every run, even a refused one, leaves a progress record and a log line.
void start_up(char* program_path)
{
    // An ignored SIGCHLD is inherited through exec from whatever started us.
    // With it the kernel reaps every command we run before we can read its
    // exit code: a copy that worked would read as failed, and a removal
    // that failed as done. Every result of this run depends on those codes.
    signal(SIGCHLD, SIG_DFL);
    UPDTRunContextReset();
    g_settings.program_path = program_path;
    g_run.x86_platform = VEXAPlatformIsX86();
    g_run.support_ubifs_volume = conf_support_ubifs_volume() != 0;
    g_run.support_emmc_boot = conf_key_is_yes("support_emmc_boot") != 0;
    SYSLOG_ERR("Start of the updater...");
    UPDTProgressSet(UPDT_STAGE_ANALYSIS, UPDT_PROGRESS_START);
    UPDTLogTrim();
    UPDTLogAppend("Start of the update...");
}

// The installation environment has no /initrd; there the disks get their
// NCQ turned off before anything is written to them.
void detect_installation_environment()
{
    if (access(INITRD_PATH, F_OK) == 0) {
        return;
    }
    g_run.network_install = true;
    if (access(NCQ_SCRIPT_PATH, F_OK) != 0) {
        return;
    }
    // A script killed by a signal has not done its work, though its wait
    // status holds a zero exit code.
    if (UPDTShellExitCode(NCQ_SCRIPT_PATH) == 0) {
        SYSLOG_ERR("Disable NCQ done");
    }
}

int exit_status(int result)
{
    return result & 0xFF;
}

}  // namespace

int main(int argc, char** argv)
{
    start_up(argc > 0 ? argv[0] : nullptr);

    CommandLine command = UPDTParseCommandLine(argc, argv);
    if (command.action == CommandAction::ShowUsage) {
        UPDTPrintUsage(stdout);
        return 0;
    }
    if (command.action == CommandAction::InvalidOption) {
        SYSLOG_ERR("updater: invalid option [%c]", command.invalid_option);
        UPDTProgressSet(UPDT_STAGE_ANALYSIS, -UPDT_RUN_INVALID_OPTION);
        return exit_status(UPDT_RUN_COMMAND_LINE);
    }

    detect_installation_environment();
    if (g_settings.disk_version_mode) {
        return exit_status(UPDTDiskVersionCheck(command.disk_version_dir));
    }

    int code = UPDTEnterPackageDir();
    if (code != 0) {
        return exit_status(UPDTRunFinish(code, UPDT_STAGE_ANALYSIS));
    }
    return exit_status(UPDTRunUpdate());
}
