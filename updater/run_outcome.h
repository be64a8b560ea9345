// What a run ends with, as the appliance's interface and the updater's
// callers see it: the result codes (the exit status, and negated in the
// progress file), the stage letters of the progress file, and the progress
// points the stages report on the way. The values are the appliance's own:
// its interface and tools read them, so they are never renumbered.
#pragma once

enum UpdtRunCode : int {
    UPDT_RUN_COMMAND_LINE = -1,  // an option the command line refuses: exit status 255
    UPDT_RUN_OK = 0,
    UPDT_RUN_CWD_UNOPENABLE = 1,    // the directory the run was started from cannot be opened
    UPDT_RUN_CWD_UNRETURNABLE = 2,  // ... or cannot be returned to at the end
    UPDT_RUN_PACKAGE_DIR = 3,       // the package directory cannot be entered
    // 5 to 20 but 15 and 19: the analysis's reasons (analyze.h, version.h).
    UPDT_RUN_BOOT_BACKUP = 15,  // the boot images could not be backed up: nothing installed
    // 16 has two meanings: the analysis's "not enough space"
    // (UPDT_REASON_NO_SPACE), and this one.
    UPDT_RUN_BOOT_INSTALL = 16,  // the boot images could not be installed: restored at once
    UPDT_RUN_BOOT_PREPARE = 19,  // the boot image table or the boot-loader script failed
    UPDT_RUN_BOOT_MEDIA = 21,    // the boot media update failed (with or without its rollback)
    // 21 has a second meaning, only in the progress record "A:-21" of an
    // option the command line refuses (the exit status is then 255).
    UPDT_RUN_INVALID_OPTION = 21,
    UPDT_RUN_STAGING = 26,  // the root file system archive could not be staged
};

enum UpdtStage : char {
    UPDT_STAGE_ANALYSIS = 'A',     // start-up and the analysis
    UPDT_STAGE_BOOT_MEDIA = 'P',   // the boot media
    UPDT_STAGE_STAGING = 'C',      // staging and the first-boot markers
    UPDT_STAGE_COMPLETED = 'R',    // the update is complete
    UPDT_STAGE_COMPLETED_S = 'S',  // the same, when the caller asked for "S" (-s)
};

// The progress points the interface shows on the way, in the order a
// complete run reports them.
enum UpdtProgressPoint : int {
    UPDT_PROGRESS_START = 0,               // A: the run has started
    UPDT_PROGRESS_PACKAGE_ENTERED = 10,    // A: the boot media stage is in the package directory
    UPDT_PROGRESS_BOOT_MEDIA_START = 0,    // P: the boot-loader script is next
    UPDT_PROGRESS_BOOT_OPENED = 10,        // P: the boot partition is open
    UPDT_PROGRESS_BOOT_INITIALISED = 30,   // P: the images the package brings are known
    UPDT_PROGRESS_BOOT_BACKED_UP = 40,     // P: the old images are kept on the volume
    UPDT_PROGRESS_BOOT_INSTALLED = 60,     // P: the new images are on the partition
    UPDT_PROGRESS_BOOT_VERIFIED = 70,      // P: the boot partition verifies
    UPDT_PROGRESS_FACTORY_START = 80,      // P: the factory partition's loader is next
    UPDT_PROGRESS_BIOS_FLASHED = 90,       // P: the BIOS was flashed; it settles
    UPDT_PROGRESS_BOOT_MEDIA_DONE = 100,   // P: the boot media are done
    UPDT_PROGRESS_STAGING_START = 0,       // C: staging begins (the extraction counts up to 70)
    UPDT_PROGRESS_STAGING_DONE = 100,      // C: the staged files and markers are in place
    UPDT_PROGRESS_FINAL = 0,               // R or S (or the failing stage, negated code)
};
