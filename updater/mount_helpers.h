// Running shell command lines, and mounting the volumes and the system
// partition the update works on.
#pragma once

#define TMP_ROOT_PATH "/tmpRoot"

// Exit code reported for a command line that was never run: the shell could
// not be started (the raw status -1 reads 255 in bits 8 to 15), or the line
// did not fit its buffer.
constexpr int UPDT_SHELL_NOT_RUN = 255;

// Runs `command` through the system shell and returns its exit code (0 to
// 255). A shell (or a command it replaced itself with) ended by a signal
// leaves 0 in bits 8 to 15; that is no success, so it reads as the shell's
// own convention for such an end, 128 plus the signal number.
int UPDTShellExitCode(const char* command);

// The one way the updater runs a shell command line: the raw wait status
// (-1 when the shell could not be started), and in `exit_code` the exit
// code as UPDTShellExitCode reads it. For the callers that must tell a
// shell that never ran from a command that failed, or that log the raw
// status.
int UPDTShellRun(const char* command, int* exit_code);

int UPDTExecute(const char* command);
int UPDTUmount(const char* mount_point);
int UPDTMountVolume(const char* device, const char* mount_point, bool ubifs);
int UPDTMountRootPartition(const char* device);
