/*
 * Turns each measured interruption into one row of a Markdown table and then builds the whole
 * document around the rows. summarize reads an outcome against two updates. The complete update
 * supplies the words for old and new images, and the point's own update decides whether a later
 * run ended well. It sets the row's flags alongside its Markdown cells. serialize_row and
 * parse_row carry a row as one line of tab-separated escaped fields, so both must keep the same
 * field order. interruption_document then counts the flags over all rows into the summary bullets
 * and appends each row's Markdown under a header whose columns match summarize's cells.
 */
#include "sim/measure/interruption_table.h"

#include "sim/in_appliance/standins/standin_protocol.h"
#include "sim/measure/markdown.h"

#include <sstream>

namespace applsim {

namespace {

// The folder holds the whole copy of the old images the complete update
// makes: each image it backs up that the partition held, as it was. A copy
// with images missing (its backup unfinished, or its removal begun) cannot
// bring the old system back, so there is no old copy left to lose.
bool whole_old_copy(const ApplianceHolding& holding, const CompleteUpdate& reference)
{
    // Without a backup folder there is no old copy at all, so nothing can be lost by overwriting
    // it.
    if (!holding.backup) {
        return false;
    }
    // Only images the partition held before the update count. One of them missing from the folder
    // or differing makes the copy incomplete. For example, with backup copies zImage and rd.gz
    // both on the old partition but only zImage in the folder, the result is false.
    for (const std::string& name : reference.run.backup_copies) {
        auto old = reference.before.boot.find("/" + name);
        auto kept = holding.backup->find(name);
        if (old != reference.before.boot.end() && (kept == holding.backup->end() || kept->second != old->second)) {
            return false;
        }
    }
    return true;
}

// What the rerun copied into the backup folder: the boot partition as the
// kill left it. `overwritten` tells whether that replaced the whole old copy
// the killed run had made.
std::string rerun_backup_text(const InterruptionOutcome& o, const CompleteUpdate& reference,
                              BackupOverwrite* overwritten)
{
    *overwritten = BackupOverwrite::None;
    // The rerun copied nothing, so `overwritten` stays None.
    if (o.rerun.backup_copies.empty()) {
        return "nothing";
    }
    std::vector<std::string> changed;
    bool over_old_copy = false;
    for (const std::string& name : o.rerun.backup_copies) {
        std::string path = "/" + name;
        auto now = o.after_kill.boot.find(path);
        auto old = reference.before.boot.find(path);
        // A name is skipped when the kill left no such file, because the rerun's copy of it fails.
        // It is also skipped when the file is still byte-for-byte the old image, because copying
        // it changes nothing.
        if (now == o.after_kill.boot.end() || (old != reference.before.boot.end() && now->second == old->second)) {
            continue;  // nothing to copy (the copy fails), or the old image itself
        }
        changed.push_back(name);
        // Overwriting counts only where the folder after the kill still held this image's old
        // content and the rerun now copies different content over it.
        if (o.after_kill.backup && old != reference.before.boot.end()) {
            auto kept = o.after_kill.backup->find(name);
            over_old_copy = over_old_copy || (kept != o.after_kill.backup->end() && kept->second == old->second);
        }
    }
    if (changed.empty()) {
        return "old images";
    }
    // Whether the kill left a bootable partition decides between "new" and "half-written" in the
    // text, and later between the two overwrite kinds.
    bool whole = boot_partition_bootable(o.after_kill);
    std::string text = (whole ? "new " : "half-written: new ") + joined(changed, ", ");
    if (!over_old_copy) {
        return text;
    }
    // Where the old copy was already partial, the text mentions it but `overwritten` stays None.
    // Only an overwritten whole copy is counted as lost.
    if (!whole_old_copy(o.after_kill, reference)) {
        return text + " over what was left of the old copy";
    }
    *overwritten = whole ? BackupOverwrite::WithNew : BackupOverwrite::WithHalfWritten;
    return (whole ? "" : "⚠ ") + text + " over the old copy";
}

// The boot partitions are the same, but for the tools of an older system
// that every run removes before its backup and never puts back.
bool same_boot_system(const ApplianceHolding& holding, ImageTree expected)
{
    // Both trees drop the older tools, so their absence never counts as a difference. The holding
    // must also have read without error and its boot partition must verify.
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
std::string failing_run_text(const InterruptionOutcome& o, const CompleteUpdate& reference, bool* restored)
{
    *restored = false;
    // No failing run was made, which happens where the kill left no backup folder. `restored`
    // stays false.
    if (!o.failing) {
        return "—";
    }
    // If either holding around the failing run could not be read, nothing is judged and `restored`
    // stays false.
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
    // When the images were not brought back, the cell names the boot content relative to old and
    // new, whether it boots, and, after an unpack, that it does not match the running system.
    return exit_text(*o.failing) + ": " + booted + "boot " +
           content_state(o.after_failing->boot, reference.before.boot, reference.after.boot) + ", " +
           (boot_partition_bootable(*o.after_failing) ? "boots" : "**does not boot**") +
           (o.failing_after_unpack ? ": **not the images of the system that runs**" : "");
}

// Where the point lies: the command, or the place inside it.
std::string point_text(const CommandBoundary& point)
{
    std::string command = code(boundary_text(point));
    // A kill inside a copy is checked first, before a kill inside a removal. For example, a
    // boundary with after_entries 3 and removal_entries 7 reads "after 3 of the 7 entries of"
    // followed by the command.
    if (point.inside_copy) {
        return "inside " + command;
    }
    if (point.after_entries > 0) {
        return "after " + std::to_string(point.after_entries) + " of the " + std::to_string(point.removal_entries) +
               " entries of " + command;
    }
    return command;
}

// A run after the kill that must end as `expected` (the point's update, not
// killed) does: its exit code and the appliance it leaves. The words for
// what differs are those of the complete update.
bool ends_as(const RunSummary& run, const ApplianceHolding& holding, const CompleteUpdate& expected)
{
    // Both must match: the exit code of the run that was not killed, and the appliance state
    // same_as_complete_update compares.
    return run.exit_code == expected.run.exit_code && same_as_complete_update(holding, expected);
}

std::string end_text(const RunSummary& run, const ApplianceHolding& holding, const CompleteUpdate& expected,
                     const CompleteUpdate& words)
{
    // An unreadable holding is reported before any comparison, since there is nothing to compare.
    if (!holding.error.empty()) {
        return exit_text(run) + ": unreadable";
    }
    if (ends_as(run, holding, expected)) {
        return exit_text(run) + ": **good**";
    }
    // The volume as the expected run leaves it: the rolled-back update
    // stages nothing, which is no difference worth naming.
    CompleteUpdate named = words;
    named.after.volume = expected.after.volume;
    std::string text = holding_text(holding, named);
    // holding_text can report "**good**" when only the exit code differs, so that case is named
    // explicitly instead.
    return exit_text(run) + ": " + (text == "**good**" ? "not the exit code of the run not killed" : text);
}

}  // namespace

std::string row_label(const InterruptionRow& row)
{
    // Only the fields point_label needs are rebuilt from the row; every other field keeps its
    // default.
    CommandBoundary point;
    point.update = row.rolled_back ? MeasuredUpdate::rolled_back : MeasuredUpdate::complete;
    point.number = row.number;
    point.inside_copy = row.inside_copy;
    point.after_entries = row.after_entries;
    return point_label(point);
}

InterruptionRow summarize(const InterruptionReference& references, const InterruptionOutcome& o)
{
    // Old and new are the complete update's images; a run after the kill
    // ends well when it ends as the point's own update does.
    const CompleteUpdate& reference = references.complete;
    // `reference` is always the complete update and only supplies the words; `expected` is the
    // point's own update and judges the runs.
    const CompleteUpdate& expected = references.of(o.boundary.update);
    InterruptionRow row;
    row.number = o.boundary.number;
    row.rolled_back = o.boundary.update == MeasuredUpdate::rolled_back;
    row.inside_copy = o.boundary.inside_copy;
    row.after_entries = o.boundary.after_entries;
    row.violations = invariant_violations(o);
    row.bootable_after_kill = appliance_bootable(o.after_kill);
    row.rerun_good = ends_as(o.rerun, o.after_rerun, expected);
    row.retried = o.retry.has_value();
    // The flag is set if any mount the killed run left has /tmp/bootmnt as its mount point.
    for (const std::string& mount : o.killed.mounts_left) {
        row.boot_mount_left = row.boot_mount_left || mount_parts(mount).first == "/tmp/bootmnt";
    }
    // A retry that ran but whose holding could not be read counts as not good.
    row.retry_good = o.retry && o.after_retry && ends_as(*o.retry, *o.after_retry, expected);
    // The backup cell also sets `backup_overwritten`, and the failing-run cell below sets
    // `failing_restored`, so both flags come from the same comparison as their text.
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
        retry = o.after_retry ? end_text(*o.retry, *o.after_retry, expected, reference)
                              : exit_text(*o.retry) + ": not read";
    }
    // These thirteen cells are in the same order as the thirteen header columns written by
    // interruption_document.
    std::vector<std::string> cells = {
        row_label(row),
        point_text(o.boundary),
        o.killed.progress,
        cell_escape(content_state(o.after_kill.boot, reference.before.boot, reference.after.boot)),
        cell_escape(factory),
        row.bootable_after_kill ? "yes" : "**no**",
        cell_escape(backup_state(o.after_kill, reference)),
        cell_escape(volume_state(o.after_kill, reference)),
        cell_escape(left_behind(o.killed)),
        cell_escape(end_text(o.rerun, o.after_rerun, expected, reference)),
        cell_escape(rerun_backup),
        cell_escape(failing),
        cell_escape(retry),
    };
    row.markdown = "| " + joined(cells, " | ") + " |";
    if (!row.violations.empty()) {
        // Violations go on an extra table line with an empty first cell. Because it is part of
        // `markdown`, it travels with the row through serialization.
        row.markdown += "\n|  | **invariant broken:** " + cell_escape(joined(row.violations, "; ")) + " |";
    }
    return row;
}

std::string serialize_row(const InterruptionRow& row)
{
    // The fourteen fixed fields come first, at the indices parse_row reads, and the violations
    // follow. The enum is stored as its integer.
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
        row.rolled_back ? "1" : "0",
        std::to_string(row.after_entries),
    };
    fields.insert(fields.end(), row.violations.begin(), row.violations.end());
    std::vector<std::string> escaped;
    for (const std::string& field : fields) {
        // parse_row splits on every tab before unescaping. The round trip therefore holds only
        // while escaped fields contain no raw tab.
        escaped.push_back(standin::escape(field));
    }
    return joined(escaped, "\t") + "\n";
}

std::optional<InterruptionRow> parse_row(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        // The text after the last tab, or the whole line when there is no tab, becomes the last
        // field. An empty line gives a single field and is rejected below.
        size_t tab = line.find('\t', start);
        fields.push_back(standin::unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos) {
            break;
        }
        start = tab + 1;
    }
    // Fewer than the fourteen fixed fields means the line is not a row. Any extra fields become
    // violations.
    if (fields.size() < 14) {
        return std::nullopt;
    }
    InterruptionRow row;
    // atoi gives 0 for text that is not a number.
    row.number = atoi(fields[0].c_str());
    row.markdown = fields[1];
    row.bootable_after_kill = fields[2] == "1";
    row.rerun_good = fields[3] == "1";
    row.retried = fields[4] == "1";
    row.retry_good = fields[5] == "1";
    // The remainder keeps the stored 0, 1 and 2 on None, WithNew and WithHalfWritten.
    row.backup_overwritten = static_cast<BackupOverwrite>(atoi(fields[6].c_str()) % 3);
    row.boot_mount_left = fields[7] == "1";
    row.inside_copy = fields[8] == "1";
    row.failing_run = fields[9] == "1";
    row.failing_restored = fields[10] == "1";
    row.failing_unpacked = fields[11] == "1";
    row.rolled_back = fields[12] == "1";
    row.after_entries = atoi(fields[13].c_str());
    row.violations.assign(fields.begin() + 14, fields.end());
    return row;
}

namespace {

// The entries the update's removals of the backup folder find there.
int removal_entries(const CompleteUpdate& update)
{
    int entries = 0;
    for (const CommandBoundary& boundary : update.boundaries) {
        // Boundaries without a removal call add nothing. For example, removals finding 5 and 3
        // entries give 8.
        entries += boundary.removal_call != 0 ? boundary.removal_entries : 0;
    }
    return entries;
}

}  // namespace

std::string interruption_document(const InterruptionReference& reference, const std::vector<InterruptionRow>& rows)
{
    int complete_points = 0;
    int inside_copies = 0;
    int inside_removal = 0;
    int rolled_back_points = 0;
    int rolled_back_good = 0;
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
    std::vector<std::string> not_rolled_back;
    // Each row adds to its own update's tallies. Unbootable, overwrite, failing-run and violation
    // counts take rows of both updates.
    for (const InterruptionRow& row : rows) {
        // Run again at once: with the killed run's mount still there where it
        // left one, else the run after it is the same.
        bool at_once = row.retried ? row.retry_good : row.rerun_good;
        if (row.rolled_back) {
            ++rolled_back_points;
            rolled_back_good += row.rerun_good ? 1 : 0;
            if (!row.rerun_good) {
                not_rolled_back.push_back(row_label(row));
            }
        } else {
            ++complete_points;
            inside_copies += row.inside_copy ? 1 : 0;
            inside_removal += row.after_entries > 0 ? 1 : 0;
            rerun_good += row.rerun_good ? 1 : 0;
            at_once_good += at_once ? 1 : 0;
        }
        unbootable += row.bootable_after_kill ? 0 : 1;
        // The fresh-system rerun is credited only for points the kill had left unbootable.
        unbootable_fixed += !row.bootable_after_kill && row.rerun_good ? 1 : 0;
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
    // An empty label list adds nothing to the text; otherwise the labels appear in parentheses.
    auto named = [](const std::vector<std::string>& labels) {
        return labels.empty() ? std::string() : " (" + joined(labels, ", ") + ")";
    };
    std::ostringstream out;
    // The copy and removal counts come from the rows, while the command and entry totals come from
    // the reference runs. The two can disagree only if the rows measure a different set of points.
    out << "A complete update with boot media starts " << reference.complete.boundaries.size() << " commands; the "
        << "updater is killed before each of them, inside each of its " << inside_copies << " copies onto a boot "
        << "device partition or into \"vexab@ckup\" (½: half the file written), and inside its removal of "
        << "\"vexab@ckup\" after each of the " << removal_entries(reference.complete) << " entries the folder holds "
        << "(:n: n entries gone, in the folder's own order; " << inside_removal << " points): " << complete_points
        << " points. A rolled-back update (r: the same package with a BIOS image it cannot flash, which restores the "
        << "boot partition from the folder, removes the folder and ends with "
        << reference.rolled_back.run.exit_code << ") is killed before its removal of the folder and after each of the "
        << removal_entries(reference.rolled_back) << " entries: " << rolled_back_points << " points. " << rows.size()
        << " points in all.\n\n"
        << "- **Stranded: " << stranded.size() << "**" << named(stranded)
        << ": points where the appliance cannot boot and running the package again at once does not repair it.\n"
        << "- **Backup overwritten: " << (over_with_half + over_with_new) << "**" << named(overwritten)
        << ": points where the second run backs up the half-written (⚠, " << over_with_half << ") or the new ("
        << over_with_new << ") boot partition over the old copy that the killed run left in \"vexab@ckup\".\n"
        << "- **Run again at once** (with the killed run's mount still there, where it left one) leaves the state "
        << "of a complete update at " << at_once_good << " of the complete update's " << complete_points
        << " points.\n"
        << "- **The same failing package again** (after a restart) ends as the rolled-back update does when it is not "
        << "killed (exit " << reference.rolled_back.run.exit_code << ", the boot images of the system that runs "
        << "restored) at " << rolled_back_good << " of its " << rolled_back_points << " points"
        << named(not_rolled_back) << ".\n"
        << "- **A newer package that fails after its backup** (after a restart) restores the boot images of the "
        << "system installed when it runs at " << failing_restored << " of the " << failing_runs
        << " points where the killed run left its backup folder" << named(not_restored) << ". At "
        << failing_unpacked << " of them the kill had left the archive staged and the restart unpacked it, so the "
        << "staged system runs on the partition the killed run wrote; at the others that is the system from before "
        << "the killed run.\n"
        << "- **Cannot boot after the kill:** " << unbootable << " of " << rows.size() << " points. "
        << "A second run of the same package in a fresh system (after a restart) repairs " << unbootable_fixed
        << " of them.\n"
        << "- **A second run in a fresh system** leaves the state of a complete update at " << rerun_good << " of the "
        << "complete update's " << complete_points << " points.\n"
        << "- **Left mounted:** " << boot_mounts << " points leave a boot device partition on /tmp/bootmnt; run "
        << "again at once, with that mount still there, the update leaves the state of a complete update at "
        << boot_mounts_good << " of them. " << other_mounts << " leave another mount (the system partition on "
        << "/tmpRoot); run again at once, the update completes at " << other_mounts_good << " of them.\n"
        << "- **Boot device semaphore:** free after every kill (SEM_UNDO). Invariants broken at " << broken
        << " points.\n\n";
    // The column order must stay aligned with the cells summarize builds.
    out << "| # | Where the updater was killed: before the command, inside its copy or inside its removal | Progress | "
           "Boot partition | Factory partition | Boots | vexab@ckup | Volume | Left behind | "
           "Run again in a fresh system | That run backed up | "
           "A newer package after a restart, failing after its backup | Run again at once (mount still there) |\n"
        << "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    // Rows appear in the order given. Each row's Markdown already carries its violation line.
    for (const InterruptionRow& row : rows) {
        out << row.markdown << "\n";
    }
    return out.str();
}

}  // namespace applsim
