#include "updater/run_sequence.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "lib/bounded_format.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "updater/analyze.h"
#include "updater/boot_images.h"
#include "updater/boot_media.h"
#include "updater/post_action.h"
#include "updater/progress.h"
#include "updater/run_context.h"
#include "updater/staging.h"
#include "updater/update_log.h"
#include "updater/version.h"

namespace {

#define VEXAPKG_PATH "/usr/vexa/bin/vexapkg"
#define NO_FLASH_UPDATE_FILE "noflashupdate"
#define UPDATE_COMPLETED_TEXT "Congratulations!! The update has been completed!!"

struct RunState {
    int code = UPDT_RUN_OK;
    char stage = UPDT_STAGE_ANALYSIS;
    bool boot_media_updated = false;
};

bool analysis_and_staging_skipped()
{
    return g_settings.skip_analysis || g_run.group_update;
}

bool package_skips_boot_media()
{
    char path[256];
    if (!bounded_format(path, "%s/%s", g_run.package_dir, NO_FLASH_UPDATE_FILE)) {
        return false;
    }
    return access(path, F_OK) == 0;
}

// F1: put the old boot images back when the boot media had been rewritten.
// Returns false when the boot partition could not be opened: the run then
// goes straight to its return, leaving the backup folder for another try.
bool rollback_boot_media(const RunState& run)
{
    if (!run.boot_media_updated || g_run.group_update) {
        return true;
    }
    if (UPDTBootRollbackOpen() != 0) {
        SYSLOG_ERR("fail to rollback flash (mount)");
        return false;
    }
    if (UPDTBootRollbackRestore() != 0) {
        SYSLOG_ERR("fail to rollback flash (restore)");
    }
    UPDTBootRollbackClose();
    UPDTRemoveStagedFiles();
    return true;
}

// F2: the backup of the boot images is only needed while the run lasts.
void remove_boot_backup_folder()
{
    UPDTBootBackupFolderRemove();
}

// F3: back to the directory the run was started from (or the one the boot
// media stage saved when it entered the package directory again).
void return_to_saved_directory(RunState& run)
{
    if (g_settings.saved_cwd_fd < 0) {
        return;
    }
    if (fchdir(g_settings.saved_cwd_fd) != 0) {
        run.code = UPDT_RUN_CWD_UNRETURNABLE;
    }
    close(g_settings.saved_cwd_fd);
    g_settings.saved_cwd_fd = -1;
}

// F4: the final record, the final log lines, the result.
int report(const RunState& run)
{
    if (run.code == UPDT_RUN_OK) {
        UPDTProgressSet(run.stage, UPDT_PROGRESS_FINAL);
        return UPDT_RUN_OK;
    }
    char line[128];
    bounded_format(line, "Failed to accomplish the update! (errno = %d)", run.code);
    SYSLOG_ERR("%s", line);
    UPDTLogAppend(line);
    UPDTProgressSet(run.stage, -run.code);
    return run.code;
}

int fail_after_update_began(RunState& run)
{
    if (rollback_boot_media(run)) {
        remove_boot_backup_folder();
    }
    return_to_saved_directory(run);
    return report(run);
}

int finish_without_cleanup(RunState& run)
{
    return_to_saved_directory(run);
    return report(run);
}

// The package manager of 5.1 systems must not survive an update.
void remove_obsolete_package_manager()
{
    UPDT_SYSTEM_VERSION system{};
    int reason = 0;
    if (UPDTSystemVersionGet("/", &system, &reason) != 0) {
        return;
    }
    if (system.major == 5 && system.minor == 1 && unlink(VEXAPKG_PATH) != 0) {
        SYSLOG_ERR("Failed to delete vexapkg, %m");
    }
}

int succeed(RunState& run)
{
    remove_obsolete_package_manager();
    run.stage = g_settings.final_stage_s ? UPDT_STAGE_COMPLETED_S : UPDT_STAGE_COMPLETED;
    run.code = UPDT_RUN_OK;
    UPDTProgressSet(run.stage, UPDT_PROGRESS_FINAL);
    SYSLOG_ERR(UPDATE_COMPLETED_TEXT);
    UPDTLogAppend(UPDATE_COMPLETED_TEXT);
    remove_boot_backup_folder();
    return_to_saved_directory(run);
    return report(run);
}

}  // namespace

int UPDTRunUpdate()
{
    RunState run;
    UPDT_PATCH_VERSION patch{};

    if (!analysis_and_staging_skipped()) {
        int reason = UPDTAnalyze(g_run.network_install, &patch);
        if (reason != 0) {
            int e = errno;
            SYSLOG_ERR("fail to analyze, error = %d, %s", reason, strerror(e));
            run.code = reason;
            run.stage = UPDT_STAGE_ANALYSIS;
            return finish_without_cleanup(run);
        }
    }

    if (package_skips_boot_media()) {
        SYSLOG_ERR("==== Skip flash update ====");
    } else {
        BootMediaOutcome outcome = UPDTBootMediaUpdate();
        switch (outcome.kind) {
        case BootMediaOutcome::Kind::Completed:
            run.boot_media_updated = true;
            break;
        case BootMediaOutcome::Kind::FailedWithRollback:
            run.boot_media_updated = true;
            run.code = outcome.code;
            run.stage = outcome.stage;
            return fail_after_update_began(run);
        case BootMediaOutcome::Kind::FailedWithoutRollback:
            run.code = outcome.code;
            run.stage = outcome.stage;
            return finish_without_cleanup(run);
        }
    }

    UPDTProgressSet(UPDT_STAGE_STAGING, UPDT_PROGRESS_STAGING_START);
    if (!analysis_and_staging_skipped() && UPDTStaging(&patch) != 0) {
        run.code = UPDT_RUN_STAGING;
        run.stage = UPDT_STAGE_STAGING;
        return fail_after_update_began(run);
    }

    UPDTPostAction();
    return succeed(run);
}

int UPDTRunFinish(int code, char stage)
{
    RunState run;
    run.code = code;
    run.stage = stage;
    return finish_without_cleanup(run);
}
