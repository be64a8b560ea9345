/*
 * Reads back what an appliance holds after a run and turns it, and the run's result, into the
 * words of the measurement tables. read_holding gathers the partitions, the probe's verdicts, the
 * backup folder and the volume into an ApplianceHolding, and summarize_run condenses a RunResult.
 * The text functions then compare a holding with a CompleteUpdate's before and after holdings:
 * content_state classifies any tree as old, new or mixed, and volume_state and holding_text build
 * on it, with holding_text returning "**good**" at once when same_as_complete_update holds. A
 * holding with a non-empty error is never judged bootable or the same as a complete update.
 */
#include "sim/measure/appliance_state.h"

#include "sim/appliance/run_plan.h"
#include "sim/host/host_files.h"
#include "sim/measure/markdown.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace applsim {

namespace {

constexpr const char* kVolume = "/volume1";
constexpr const char* kBackupFolderName = "vexab@ckup";
// Only at the backup folder's top level is this name split off as the marker; the same name in a
// subfolder stays among the copies.
constexpr const char* kBackupMarkerName = ".backup_of";

// The images a boot needs from the boot partition.
const char* const kBootImages[] = {"zImage", "rd.gz", "grub_cksum.vexa"};

// Regular files and directories below `dir` on the host, as path -> content
// ("<dir>" for a directory), leaving out the top-level names in `skip`.
void read_host_tree(const std::string& dir, const std::string& prefix, const std::set<std::string>& skip,
                    std::map<std::string, std::string>* tree)
{
    // The skip set is consulted only at the top, where the prefix is empty, so a skipped name
    // deeper down is still read. Keys start with "/" and are relative to the first directory, as
    // in "/sub/file".
    for (const std::string& name : directory_names(dir)) {
        if (prefix.empty() && skip.count(name) != 0) {
            continue;
        }
        std::string path = path_join(dir, name);
        std::string key = prefix + "/" + name;
        if (is_directory(path)) {
            (*tree)[key] = "<dir>";
            read_host_tree(path, key, skip, tree);
        } else {
            (*tree)[key] = read_file(path).value_or("<unreadable>");
        }
    }
}

// The probe's "<step> <result>" line for `step`; nullopt when it is missing.
std::optional<int> probe_result(const std::string& out, const std::string& step)
{
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // A prefix test: step "verify" matches "verify 0" but not "factory-verify 0", since the
        // match must begin the line. A result that is not a number reads as 0 through atoi.
        if (line.rfind(step + " ", 0) == 0) {
            return atoi(line.c_str() + step.size() + 1);
        }
    }
    return std::nullopt;
}

// "old" / "new" for one path, or "" when it matches neither.
std::string path_state(const ImageTree& actual, const ImageTree& before, const ImageTree& after,
                       const std::string& path)
{
    auto find = [&path](const ImageTree& tree) -> std::optional<std::string> {
        auto it = tree.find(path);
        return it == tree.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // A path absent from a tree is nullopt, so a path missing both now and before counts as "old".
    // Before is checked first, so when before and after agree the answer is "old".
    std::optional<std::string> now = find(actual);
    if (now == find(before)) {
        return "old";
    }
    if (now == find(after)) {
        return "new";
    }
    return "";
}

// The volume's top-level entries, a directory standing with its whole content.
ImageTree volume_top_level(const std::map<std::string, std::string>& volume)
{
    ImageTree top;
    for (const auto& [path, content] : volume) {
        // "/a/b" has its second slash at 2 and goes under "/a"; "/top" has none and stands for
        // itself. The map iterates in key order, so two tops compare equal only when every path
        // and content beneath them match.
        size_t slash = path.find('/', 1);
        std::string name = path.substr(0, slash);
        top[name] += path + "\n" + content + "\n";
    }
    return top;
}

}  // namespace

std::string progress_text(const std::optional<std::string>& progress)
{
    if (!progress) {
        return "";
    }
    // The search starts at index 2 to skip the colon after the one-letter tag: "P:40:   " finds
    // the colon at 4 and gives "P:40". A record without a second colon is kept whole.
    size_t second = progress->find(':', 2);
    return progress->substr(0, second == std::string::npos ? progress->size() : second);
}

ApplianceHolding read_holding(Appliance& appliance)
{
    ApplianceHolding holding;
    std::optional<ImageTree> boot = appliance.boot_tree();
    std::optional<ImageTree> factory = appliance.factory_tree();
    if (!boot || !factory) {
        holding.error = "the partitions cannot be read back";
        return holding;
    }
    holding.boot = *boot;
    holding.factory = *factory;

    // The updater's own checks, run on the partitions in the appliance: the
    // boot partition's list, and the factory loader's list as the update
    // verifies it (mask 1).
    RunRequest probe;
    probe.program = kProbePath;
    probe.args = {"mount-boot", "verify", "umount-boot", "mount-factory", "factory-verify", "1", "umount-factory"};
    RunResult r = appliance.run(probe);
    std::optional<int> verify = probe_result(r.stdout_text, "verify");
    std::optional<int> factory_verify = probe_result(r.stdout_text, "factory-verify");
    // A missing mount line is nullopt and compares unequal to 0, so it fails like a failed mount.
    // The holding then keeps both trees but reports an error, with both verify flags false.
    if (!r.exited(0) || probe_result(r.stdout_text, "mount-boot") != 0 ||
        probe_result(r.stdout_text, "mount-factory") != 0 || !verify || !factory_verify) {
        holding.error = "the probe could not check the partitions: " + r.describe();
        return holding;
    }
    holding.boot_verifies = *verify == 0;
    holding.factory_verifies = *factory_verify == 0;

    std::string volume = appliance.host_path(kVolume);
    std::string backup = path_join(volume, kBackupFolderName);
    if (is_directory(backup)) {
        std::map<std::string, std::string> files;
        read_host_tree(backup, "", {}, &files);
        holding.backup.emplace();
        for (const auto& [path, content] : files) {
            // substr(1) drops the leading "/" that read_host_tree puts on each key.
            if (path.substr(1) == kBackupMarkerName) {
                holding.backup_marker = content;
            } else {
                (*holding.backup)[path.substr(1)] = content;
            }
        }
    }
    // The package directory, the backup folder, the filler and lost+found are left out, so the
    // volume compares only what an update stages.
    read_host_tree(volume, "", {"upd@te", kBackupFolderName, kFillerName, "lost+found"}, &holding.volume);
    return holding;
}

RunSummary summarize_run(const RunResult& r)
{
    RunSummary s;
    s.started = r.started;
    s.exit_code = r.exit_code;
    s.term_signal = r.term_signal;
    s.progress = progress_text(r.progress);
    // Mounts and devices are paired by index, with "?" where fewer devices were recorded.
    for (size_t i = 0; i < r.mounts_left.size(); ++i) {
        s.mounts_left.push_back(r.mounts_left[i] + " (" +
                                (i < r.mounts_left_devices.size() ? r.mounts_left_devices[i] : "?") + ")");
    }
    s.semaphore = r.boot_semaphore;
    const std::string& writes = r.install_flag_writes;
    // Each '1' written to the install flag counts as a raise and each '0' as a lowering: "1101"
    // gives 3 - 1 = 2.
    s.install_count_left = static_cast<int>(std::count(writes.begin(), writes.end(), '1') -
                                            std::count(writes.begin(), writes.end(), '0'));
    std::vector<CommandBoundary> commands = command_boundaries(r.call_order);
    s.backup_copies = backup_copies(commands);
    if (!commands.empty()) {
        s.last_command = boundary_text(commands.back());
    }
    s.kept_backup_folder = !r.syslog_matching("keep vexab@ckup: ").empty();
    // A setup error takes precedence over a time-out.
    if (!r.setup_error.empty()) {
        s.error = r.setup_error;
    } else if (r.timed_out) {
        s.error = "timed out";
    }
    return s;
}

std::pair<std::string, std::string> mount_parts(const std::string& text)
{
    size_t open = text.find(" (");
    if (open == std::string::npos || text.back() != ')') {
        return {text, ""};
    }
    // "/tmp/bootmnt (/dev/vexaboot2)" splits at " (" into "/tmp/bootmnt" and the text between "("
    // and the final ")".
    return {text.substr(0, open), text.substr(open + 2, text.size() - open - 3)};
}

std::string content_state(const ImageTree& actual, const ImageTree& before, const ImageTree& after)
{
    if (actual == before) {
        return "old";
    }
    if (actual == after) {
        return "new";
    }
    // The union of the three trees' paths, so paths present in only one tree are judged too.
    std::set<std::string> paths;
    for (const ImageTree* tree : {&actual, &before, &after}) {
        for (const auto& entry : *tree) {
            paths.insert(entry.first);
        }
    }
    // Each path the update changes is new, removed (as the update removes
    // it), still old, or something else: missing where the update would
    // leave a file there, else other; a path it leaves alone counts only
    // when it changed all the same.
    std::vector<std::string> fresh;
    std::vector<std::string> removed;
    std::vector<std::string> missing;
    std::vector<std::string> stale;
    std::vector<std::string> other;
    for (const std::string& path : paths) {
        auto in = [&path](const ImageTree& tree) {
            auto it = tree.find(path);
            return it == tree.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
        };
        if (in(before) == in(after)) {
            if (in(actual) != in(before)) {
                (in(actual) ? other : missing).push_back(short_path(path));
            }
            continue;
        }
        std::string state = path_state(actual, before, after, path);
        if (state == "new") {
            (in(after) ? fresh : removed).push_back(short_path(path));
        } else if (state == "old") {
            stale.push_back(short_path(path));
        } else {
            (in(actual) ? other : missing).push_back(short_path(path));
        }
    }
    // Removed is never empty here, since otherwise actual would equal before and have returned
    // "old" above. Paths still old go unnamed.
    if (fresh.empty() && missing.empty() && other.empty()) {
        return "old (removed: " + joined(removed, ", ") + ")";
    }
    std::vector<std::string> parts;
    // The labels always come in this fixed order, whatever order the paths had.
    for (const auto& [label, names] : {std::pair<const char*, const std::vector<std::string>*>{"new", &fresh},
                                       {"removed", &removed},
                                       {"missing", &missing},
                                       {"old", &stale},
                                       {"other", &other}}) {
        if (!names->empty()) {
            parts.push_back(std::string(label) + ": " + joined(*names, ", "));
        }
    }
    return "mixed (" + joined(parts, "; ") + ")";
}

bool boot_partition_bootable(const ApplianceHolding& holding)
{
    if (!holding.error.empty() || !holding.boot_verifies) {
        return false;
    }
    // Each line of the list reads "crc size name". Lines with fewer than three words are ignored.
    auto list = holding.boot.find("/checksum.vexa");
    if (list == holding.boot.end()) {
        return false;
    }
    std::set<std::string> listed;
    std::istringstream lines(list->second);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string crc, size, name;
        if (words >> crc >> size >> name) {
            listed.insert(name);
        }
    }
    // Each of the three images must both exist as "/name" on the partition and be named in the
    // list.
    for (const char* image : kBootImages) {
        if (holding.boot.count(std::string("/") + image) == 0 || listed.count(image) == 0) {
            return false;
        }
    }
    return true;
}

bool appliance_bootable(const ApplianceHolding& holding)
{
    return boot_partition_bootable(holding) && holding.factory_verifies;
}

bool same_as_complete_update(const ApplianceHolding& holding, const CompleteUpdate& complete)
{
    const ApplianceHolding& after = complete.after;
    // The backup folder and its marker are not compared.
    return holding.error.empty() && holding.boot == after.boot && holding.factory == after.factory &&
           holding.boot_verifies && holding.factory_verifies && holding.volume == after.volume;
}

std::string exit_text(const RunSummary& run)
{
    if (!run.error.empty()) {
        return "did not end: " + run.error;
    }
    // An exit code of -1 means the run ended by a signal.
    if (run.exit_code >= 0) {
        return "exit " + std::to_string(run.exit_code) + " (" + run.progress + ")";
    }
    return "signal " + std::to_string(run.term_signal);
}

std::string backup_state(const ApplianceHolding& holding, const CompleteUpdate& complete)
{
    if (!holding.backup) {
        return "none";
    }
    std::vector<std::string> other;
    // Copies whose content is not what the boot partition held before, or that the partition did
    // not hold.
    for (const auto& [name, content] : *holding.backup) {
        auto it = complete.before.boot.find("/" + name);
        if (it == complete.before.boot.end() || it->second != content) {
            other.push_back(name);
        }
    }
    // The complete copy: every image the complete update backed up that the
    // partition held before.
    std::vector<std::string> missing;
    // Images the complete run backed up, and the partition held before, that this folder lacks.
    for (const std::string& name : complete.run.backup_copies) {
        if (complete.before.boot.count("/" + name) != 0 && holding.backup->count(name) == 0) {
            missing.push_back(name);
        }
    }
    // An empty folder is reported as such, marker or not.
    if (holding.backup->empty()) {
        return "empty folder";
    }
    std::string marked = holding.backup_marker ? ", marked" : "";
    // Content that differs is reported in place of any missing copies.
    if (!other.empty()) {
        return "other than old: " + joined(other, ", ") + marked;
    }
    return (missing.empty() ? "old copy" : "old copy without " + joined(missing, ", ")) + marked;
}

std::string left_behind(const RunSummary& run)
{
    std::vector<std::string> items;
    for (const std::string& mount : run.mounts_left) {
        items.push_back(mount);
    }
    if (run.install_count_left != 0) {
        items.push_back("install count " + std::string(run.install_count_left > 0 ? "+" : "") +
                        std::to_string(run.install_count_left));
    }
    // A semaphore of 1, or none recorded, is not listed.
    if (run.semaphore && *run.semaphore != 1) {
        items.push_back("semaphore " + std::to_string(*run.semaphore));
    }
    return items.empty() ? "nothing" : joined(items, "; ");
}

std::string volume_state(const ApplianceHolding& holding, const CompleteUpdate& complete)
{
    std::string state = content_state(volume_top_level(holding.volume), volume_top_level(complete.before.volume),
                                      volume_top_level(complete.after.volume));
    if (state == "old") {
        return "nothing staged";
    }
    if (state == "new") {
        return "staged";
    }
    const std::string mixed = "mixed ";
    // "mixed (...)" becomes "partly staged (...)"; "old (removed: ...)" is returned unchanged.
    return state.rfind(mixed, 0) == 0 ? "partly staged " + state.substr(mixed.size()) : state;
}

std::string holding_text(const ApplianceHolding& holding, const CompleteUpdate& complete)
{
    if (!holding.error.empty()) {
        return "unreadable";
    }
    if (same_as_complete_update(holding, complete)) {
        return "**good**";
    }
    std::vector<std::string> parts;
    parts.push_back("boot " + content_state(holding.boot, complete.before.boot, complete.after.boot) + ", " +
                    (boot_partition_bootable(holding) ? "boots" : "**does not boot**"));
    std::string factory = content_state(holding.factory, complete.before.factory, complete.after.factory);
    // The factory partition is named only when it is not new or does not verify.
    if (factory != "new" || !holding.factory_verifies) {
        parts.push_back("factory " + factory + (holding.factory_verifies ? "" : ", does not verify"));
    }
    // The volume is described only when it differs from what the complete update left.
    if (holding.volume != complete.after.volume) {
        parts.push_back(volume_state(holding, complete));
    }
    return joined(parts, "; ");
}

}  // namespace applsim
