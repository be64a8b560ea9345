#include "sim/measure/interruption_table.h"

#include "sim/in_appliance/standins/standin_protocol.h"
#include "sim/measure/markdown.h"

#include <sstream>

namespace applsim {

namespace {

// What the rerun copied into the backup folder: the boot partition as the
// kill left it. `overwritten` tells whether that replaced the old copy the
// killed run had made.
std::string rerun_backup_text(const InterruptionOutcome& o, const InterruptionReference& reference,
                              BackupOverwrite* overwritten)
{
    *overwritten = BackupOverwrite::None;
    if (o.rerun.backup_copies.empty()) {
        return "nothing";
    }
    std::vector<std::string> changed;
    bool over_old_copy = false;
    for (const std::string& name : o.rerun.backup_copies) {
        std::string path = "/" + name;
        auto now = o.after_kill.boot.find(path);
        auto old = reference.before.boot.find(path);
        if (now == o.after_kill.boot.end() || (old != reference.before.boot.end() && now->second == old->second)) {
            continue;  // nothing to copy (the copy fails), or the old image itself
        }
        changed.push_back(name);
        if (o.after_kill.backup && old != reference.before.boot.end()) {
            auto kept = o.after_kill.backup->find(name);
            over_old_copy = over_old_copy || (kept != o.after_kill.backup->end() && kept->second == old->second);
        }
    }
    if (changed.empty()) {
        return "old images";
    }
    bool whole = boot_partition_bootable(o.after_kill);
    std::string text = (whole ? "new " : "half-written: new ") + joined(changed, ", ");
    if (!over_old_copy) {
        return text;
    }
    *overwritten = whole ? BackupOverwrite::WithNew : BackupOverwrite::WithHalfWritten;
    return (whole ? "" : "⚠ ") + text + " over the old copy";
}

// The boot partitions are the same, but for the tools of an older system
// that every run removes before its backup and never puts back.
bool same_boot_system(const ApplianceHolding& holding, ImageTree expected)
{
    ImageTree now = holding.boot;
    now.erase("/i211Tools.tgz");
    expected.erase("/i211Tools.tgz");
    return holding.error.empty() && holding.boot_verifies && now == expected;
}

// What the run that fails after its backup left on the boot partition. Its
// restore must bring back the boot images of the system installed when it
// ran: the system from before the killed run, or, where the restart had
// unpacked the staged archive, the staged system on the partition the
// killed run left.
std::string failing_run_text(const InterruptionOutcome& o, const InterruptionReference& reference, bool* restored)
{
    *restored = false;
    if (!o.failing) {
        return "—";
    }
    if (!o.after_failing || !o.after_failing->error.empty() || !o.before_failing ||
        !o.before_failing->error.empty()) {
        return exit_text(*o.failing) + ": not read";
    }
    std::string booted = o.failing_after_unpack ? "staged system booted; " : "";
    *restored = same_boot_system(*o.after_failing,
                                 o.failing_after_unpack ? o.before_failing->boot : reference.before.boot);
    if (*restored) {
        return exit_text(*o.failing) + ": " + booted +
               (o.failing_after_unpack ? "**its boot images back**" : "**old system back**");
    }
    return exit_text(*o.failing) + ": " + booted + "boot " +
           content_state(o.after_failing->boot, reference.before.boot, reference.after.boot) + ", " +
           (boot_partition_bootable(*o.after_failing) ? "boots" : "**does not boot**") +
           (o.failing_after_unpack ? ": **not the images of the system that runs**" : "");
}

}  // namespace

std::string row_label(const InterruptionRow& row)
{
    return std::to_string(row.number) + (row.inside_copy ? "½" : "");
}

InterruptionRow summarize(const InterruptionReference& reference, const InterruptionOutcome& o)
{
    InterruptionRow row;
    row.number = o.boundary.number;
    row.inside_copy = o.boundary.inside_copy;
    row.violations = invariant_violations(o);
    row.bootable_after_kill = appliance_bootable(o.after_kill);
    row.rerun_good = o.rerun.exit_code == 0 && same_as_complete_update(o.after_rerun, reference);
    row.retried = o.retry.has_value();
    for (const std::string& mount : o.killed.mounts_left) {
        row.boot_mount_left = row.boot_mount_left || mount_parts(mount).first == "/tmp/bootmnt";
    }
    row.retry_good = o.retry && o.after_retry && o.retry->exit_code == 0 &&
                     same_as_complete_update(*o.after_retry, reference);
    std::string rerun_backup = rerun_backup_text(o, reference, &row.backup_overwritten);
    row.failing_run = o.failing.has_value();
    row.failing_unpacked = o.failing_after_unpack;
    std::string failing = failing_run_text(o, reference, &row.failing_restored);

    std::string factory = content_state(o.after_kill.factory, reference.before.factory, reference.after.factory);
    if (!o.after_kill.factory_verifies) {
        factory += ", does not verify";
    }
    std::string retry = "—";
    if (o.retry) {
        retry = exit_text(*o.retry) + ": " +
                (o.after_retry ? holding_text(*o.after_retry, reference) : std::string("not read"));
    }
    std::vector<std::string> cells = {
        row_label(row),
        (row.inside_copy ? "inside " : "") + code(boundary_text(o.boundary)),
        o.killed.progress,
        cell_escape(content_state(o.after_kill.boot, reference.before.boot, reference.after.boot)),
        cell_escape(factory),
        row.bootable_after_kill ? "yes" : "**no**",
        cell_escape(backup_state(o.after_kill, reference)),
        cell_escape(volume_state(o.after_kill, reference)),
        cell_escape(left_behind(o.killed)),
        cell_escape(exit_text(o.rerun) + ": " + holding_text(o.after_rerun, reference)),
        cell_escape(rerun_backup),
        cell_escape(failing),
        cell_escape(retry),
    };
    row.markdown = "| " + joined(cells, " | ") + " |";
    if (!row.violations.empty()) {
        row.markdown += "\n|  | **invariant broken:** " + cell_escape(joined(row.violations, "; ")) + " |";
    }
    return row;
}

std::string serialize_row(const InterruptionRow& row)
{
    std::vector<std::string> fields = {
        std::to_string(row.number),
        row.markdown,
        row.bootable_after_kill ? "1" : "0",
        row.rerun_good ? "1" : "0",
        row.retried ? "1" : "0",
        row.retry_good ? "1" : "0",
        std::to_string(static_cast<int>(row.backup_overwritten)),
        row.boot_mount_left ? "1" : "0",
        row.inside_copy ? "1" : "0",
        row.failing_run ? "1" : "0",
        row.failing_restored ? "1" : "0",
        row.failing_unpacked ? "1" : "0",
    };
    fields.insert(fields.end(), row.violations.begin(), row.violations.end());
    std::vector<std::string> escaped;
    for (const std::string& field : fields) {
        escaped.push_back(standin::escape(field));
    }
    return joined(escaped, "\t") + "\n";
}

std::optional<InterruptionRow> parse_row(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(standin::unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos) {
            break;
        }
        start = tab + 1;
    }
    if (fields.size() < 12) {
        return std::nullopt;
    }
    InterruptionRow row;
    row.number = atoi(fields[0].c_str());
    row.markdown = fields[1];
    row.bootable_after_kill = fields[2] == "1";
    row.rerun_good = fields[3] == "1";
    row.retried = fields[4] == "1";
    row.retry_good = fields[5] == "1";
    row.backup_overwritten = static_cast<BackupOverwrite>(atoi(fields[6].c_str()) % 3);
    row.boot_mount_left = fields[7] == "1";
    row.inside_copy = fields[8] == "1";
    row.failing_run = fields[9] == "1";
    row.failing_restored = fields[10] == "1";
    row.failing_unpacked = fields[11] == "1";
    row.violations.assign(fields.begin() + 12, fields.end());
    return row;
}

std::string interruption_document(const InterruptionReference& reference, const std::vector<InterruptionRow>& rows)
{
    int inside_copies = 0;
    int unbootable = 0;
    int unbootable_fixed = 0;
    int rerun_good = 0;
    int at_once_good = 0;
    int boot_mounts = 0;
    int boot_mounts_good = 0;
    int other_mounts = 0;
    int other_mounts_good = 0;
    int over_with_half = 0;
    int over_with_new = 0;
    int failing_runs = 0;
    int failing_restored = 0;
    int failing_unpacked = 0;
    int broken = 0;
    std::vector<std::string> stranded;
    std::vector<std::string> overwritten;
    std::vector<std::string> not_restored;
    for (const InterruptionRow& row : rows) {
        inside_copies += row.inside_copy ? 1 : 0;
        unbootable += row.bootable_after_kill ? 0 : 1;
        unbootable_fixed += !row.bootable_after_kill && row.rerun_good ? 1 : 0;
        rerun_good += row.rerun_good ? 1 : 0;
        // Run again at once: with the killed run's mount still there where it
        // left one, else the run after it is the same.
        bool at_once = row.retried ? row.retry_good : row.rerun_good;
        at_once_good += at_once ? 1 : 0;
        if (row.retried) {
            (row.boot_mount_left ? boot_mounts : other_mounts) += 1;
            (row.boot_mount_left ? boot_mounts_good : other_mounts_good) += row.retry_good ? 1 : 0;
        }
        over_with_half += row.backup_overwritten == BackupOverwrite::WithHalfWritten ? 1 : 0;
        over_with_new += row.backup_overwritten == BackupOverwrite::WithNew ? 1 : 0;
        if (row.backup_overwritten != BackupOverwrite::None) {
            overwritten.push_back(row_label(row));
        }
        if (row.failing_run) {
            ++failing_runs;
            failing_restored += row.failing_restored ? 1 : 0;
            failing_unpacked += row.failing_unpacked ? 1 : 0;
            if (!row.failing_restored) {
                not_restored.push_back(row_label(row));
            }
        }
        broken += row.violations.empty() ? 0 : 1;
        // Cannot boot, and running again at once does not repair it either.
        if (!row.bootable_after_kill && !at_once) {
            stranded.push_back(row_label(row));
        }
    }
    auto named = [](const std::vector<std::string>& labels) {
        return labels.empty() ? std::string() : " (" + joined(labels, ", ") + ")";
    };
    std::ostringstream out;
    out << "A complete update with boot media starts " << reference.boundaries.size() << " commands; the updater "
        << "is killed before each of them, and inside each of its " << inside_copies << " copies onto a boot device "
        << "partition or into \"vexab@ckup\" (½: half the file written): " << rows.size() << " points.\n\n"
        << "- **Stranded: " << stranded.size() << "**" << named(stranded)
        << ": points where the appliance cannot boot and running the package again at once does not repair it.\n"
        << "- **Backup overwritten: " << (over_with_half + over_with_new) << "**" << named(overwritten)
        << ": points where the second run backs up the half-written (⚠, " << over_with_half << ") or the new ("
        << over_with_new << ") boot partition over the old copy that the killed run left in \"vexab@ckup\".\n"
        << "- **Run again at once** (with the killed run's mount still there, where it left one) leaves the state "
        << "of a complete update at " << at_once_good << " of " << rows.size() << " points.\n"
        << "- **A newer package that fails after its backup** (after a restart) restores the boot images of the "
        << "system installed when it runs at " << failing_restored << " of the " << failing_runs
        << " points where the killed run left its backup folder" << named(not_restored) << ". At "
        << failing_unpacked << " of them the kill had left the archive staged and the restart unpacked it, so the "
        << "staged system runs on the partition the killed run wrote; at the others that is the system from before "
        << "the killed run.\n"
        << "- **Cannot boot after the kill:** " << unbootable << " of " << rows.size() << " points. "
        << "A second run of the same package in a fresh system (after a restart) repairs " << unbootable_fixed
        << " of them.\n"
        << "- **A second run in a fresh system** leaves the state of a complete update at " << rerun_good << " of "
        << rows.size() << " points.\n"
        << "- **Left mounted:** " << boot_mounts << " points leave a boot device partition on /tmp/bootmnt; run "
        << "again at once, with that mount still there, the update leaves the state of a complete update at "
        << boot_mounts_good << " of them. " << other_mounts << " leave another mount (the system partition on "
        << "/tmpRoot); run again at once, the update completes at " << other_mounts_good << " of them.\n"
        << "- **Boot device semaphore:** free after every kill (SEM_UNDO). Invariants broken at " << broken
        << " points.\n\n";
    out << "| # | Command killed before it ran (or inside its copy) | Progress | Boot partition | Factory partition | "
           "Boots | vexab@ckup | Volume | Left behind | Run again in a fresh system | That run backed up | "
           "A newer package after a restart, failing after its backup | Run again at once (mount still there) |\n"
        << "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const InterruptionRow& row : rows) {
        out << row.markdown << "\n";
    }
    return out.str();
}

}  // namespace applsim
