// The table of docs/interruptions.md: one row per interruption point, with
// what the summary counts, and the whole document around the rows.
#pragma once
#include "sim/measure/interruptions.h"

#include <optional>
#include <string>
#include <vector>

namespace applsim {

// What the run after a restart did to the old copy the killed run had left
// in the backup folder.
enum class BackupOverwrite {
    None,             // kept it, or copied the same old images again
    WithNew,          // replaced it with the complete new images
    WithHalfWritten,  // replaced it with images of a partition that does not boot
};

// One row of the table, with what the summary counts.
struct InterruptionRow {
    int number = 0;
    bool rolled_back = false;  // a point of the rolled-back update
    bool inside_copy = false;  // killed inside the command's copy, not before the command
    int after_entries = 0;     // killed inside the command's removal of the backup folder, after this many entries
    std::string markdown;
    bool bootable_after_kill = false;
    bool rerun_good = false;  // the run after a restart ended as its update does when it is not killed
    bool retried = false;  // the killed run left a mount, so the retry was run
    bool boot_mount_left = false;  // one of them on /tmp/bootmnt
    bool retry_good = false;
    BackupOverwrite backup_overwritten = BackupOverwrite::None;
    bool failing_run = false;       // the killed run left its backup folder, so the failing run was made
    bool failing_restored = false;  // and its restore brought back the boot images of the installed system
    bool failing_unpacked = false;  // the restart before it had unpacked the staged archive
    std::vector<std::string> violations;
};
// The row's point as the table names it (point_label): "14", "14½", "46:1", "r40:1".
std::string row_label(const InterruptionRow& row);
InterruptionRow summarize(const InterruptionReference& reference, const InterruptionOutcome& outcome);
// One line of text and back, for rows made in another process.
std::string serialize_row(const InterruptionRow& row);
std::optional<InterruptionRow> parse_row(const std::string& line);

// The whole document (docs/interruptions.md).
std::string interruption_document(const InterruptionReference& reference, const std::vector<InterruptionRow>& rows);

}  // namespace applsim
