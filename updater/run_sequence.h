// The update run after the package directory has been entered: analysis,
// boot media, staging, post-action, and the tails every run leaves through.
#pragma once

// Failure codes set by the driver itself; the stages add their own.
enum : int {
    UPDT_RUN_OK = 0,
    UPDT_RUN_CWD_UNOPENABLE = 1,
    UPDT_RUN_CWD_UNRETURNABLE = 2,
    UPDT_RUN_PACKAGE_DIR = 3,
    UPDT_RUN_STAGING = 26,
};

// Runs the update and returns the run's result code (the exit status is it
// modulo 256).
int UPDTRunUpdate();

// The end of a run that failed before the update started (the package
// directory could not be entered): return to the saved directory, report.
int UPDTRunFinish(int code, char stage);
