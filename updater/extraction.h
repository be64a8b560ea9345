// Extraction of the root-filesystem archive onto the volume: a child process
// runs xz while the updater reports the growth of the target as progress of
// stage "C" (0 to 70).
#pragma once
#include <cstdint>
#include <sys/types.h>

#define XZ_PATH "/usr/bin/xz"

// The extraction covers this much of stage "C"; "C" 70 follows it.
#define EXTRACTION_PROGRESS_SPAN 70

// Progress of stage "C" for a target of `target_bytes` when the archive is
// announced to extract to `expected_kib` KiB. Capped at the full span before
// scaling, so it never passes 70 and never steps back while the target grows;
// an expected size of 0 or less shows 0.
int UPDTExtractionProgress(int64_t target_bytes, int64_t expected_kib);

// Waits for the extraction child `child` to end, writing the "C" progress of
// `target` about once a second meanwhile. The child is always reaped (or known
// to be gone) before this returns. 0 when the child exited with status 0; -1
// when it exited otherwise, was ended by a signal, or could not be waited for.
int UPDTExtractionWait(pid_t child, const char* target, int64_t expected_kib);

// Decompresses `source` into `target` in a child with "/usr/bin/xz -cd" and
// waits for it as above. 0 on success, -1 on failure (logged).
int UPDTExtractArchive(const char* source, const char* target, int64_t expected_kib);
