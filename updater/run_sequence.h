// The update run after the package directory has been entered: analysis,
// boot media, staging, post-action, and the tails every run leaves through.
#pragma once

#include "updater/run_outcome.h"

// Runs the update and returns the run's result code (the exit status is it
// modulo 256).
int UPDTRunUpdate();

// The end of a run that failed before the update started (the package
// directory could not be entered): return to the saved directory, report.
int UPDTRunFinish(int code, char stage);
