#include "sim/measure/interruptions.h"

#include "lib/raii.h"
#include "sim/host/host_files.h"
#include "sim/appliance/run_plan.h"
#include "sim/in_appliance/standins/standin_protocol.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace applsim {

namespace {

constexpr const char* kVolume = "/volume1";
constexpr const char* kBackupFolderName = "vexab@ckup";
constexpr const char* kKillControl = "kill_updater_on_call";

// The images a boot needs from the boot partition.
const char* const kBootImages[] = {"zImage", "rd.gz", "grub_cksum.vexa"};

std::string joined(const std::vector<std::string>& words, const std::string& separator)
{
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : separator) + word;
    }
    return text;
}

// Regular files and directories below `dir` on the host, as path -> content
// ("<dir>" for a directory), leaving out the top-level names in `skip`.
void read_host_tree(const std::string& dir, const std::string& prefix, const std::set<std::string>& skip,
                    std::map<std::string, std::string>* tree)
{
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
        if (line.rfind(step + " ", 0) == 0) {
            return atoi(line.c_str() + step.size() + 1);
        }
    }
    return std::nullopt;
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
            (*holding.backup)[path.substr(1)] = content;
        }
    }
    read_host_tree(volume, "", {"upd@te", kBackupFolderName, kFillerName, "lost+found"}, &holding.volume);
    return holding;
}

std::string progress_text(const std::optional<std::string>& progress)
{
    if (!progress) {
        return "";
    }
    // "P:40:      " -> "P:40"
    size_t second = progress->find(':', 2);
    return progress->substr(0, second == std::string::npos ? progress->size() : second);
}

// The source image of each copy into the backup folder ("cp -f
// /tmp/bootmnt/zImage '/volume1/vexab@ckup'" -> "zImage").
std::vector<std::string> backup_copies(const std::vector<CommandBoundary>& commands)
{
    std::vector<std::string> names;
    for (const CommandBoundary& command : commands) {
        std::string text = boundary_text(command);
        const std::string source = "cp -f /tmp/bootmnt/";
        if (text.rfind(source, 0) == 0 && text.find(kBackupFolderName) != std::string::npos) {
            std::string rest = text.substr(source.size());
            names.push_back(rest.substr(0, rest.find(' ')));
        }
    }
    return names;
}

RunSummary summarize_run(const RunResult& r)
{
    RunSummary s;
    s.started = r.started;
    s.exit_code = r.exit_code;
    s.term_signal = r.term_signal;
    s.progress = progress_text(r.progress);
    for (size_t i = 0; i < r.mounts_left.size(); ++i) {
        s.mounts_left.push_back(r.mounts_left[i] + " (" +
                                (i < r.mounts_left_devices.size() ? r.mounts_left_devices[i] : "?") + ")");
    }
    s.semaphore = r.boot_semaphore;
    const std::string& writes = r.install_flag_writes;
    s.install_count_left = static_cast<int>(std::count(writes.begin(), writes.end(), '1') -
                                            std::count(writes.begin(), writes.end(), '0'));
    std::vector<CommandBoundary> commands = command_boundaries(r.call_order);
    s.backup_copies = backup_copies(commands);
    if (!commands.empty()) {
        s.last_command = boundary_text(commands.back());
    }
    if (!r.setup_error.empty()) {
        s.error = r.setup_error;
    } else if (r.timed_out) {
        s.error = "timed out";
    }
    return s;
}

std::unique_ptr<Appliance> appliance_with_package(std::string* error)
{
    std::unique_ptr<Appliance> appliance = Appliance::create(interruption_profile(), error);
    if (appliance != nullptr && !write_package(appliance->host_path(kPackageDir), interruption_package(), error)) {
        return nullptr;
    }
    return appliance;
}

// The run of a fresh appliance killed at `boundary`. Afterwards the tool is
// back to its plain behaviour, so that no later run dies there again.
bool run_killed(Appliance& appliance, const CommandBoundary& boundary, RunSummary* killed, std::string* error)
{
    StandinBehaviour kill;
    kill.extra = {{kKillControl, std::to_string(boundary.tool_call)}};
    if (!appliance.configure(boundary.tool, kill)) {
        *error = "cannot configure " + boundary.tool;
        return false;
    }
    *killed = summarize_run(appliance.run(updater_request(kPackageDir)));
    if (!appliance.configure(boundary.tool, StandinBehaviour{})) {
        *error = "cannot configure " + boundary.tool;
        return false;
    }
    return true;
}

// "/tmp/bootmnt (/dev/vexaboot2)" -> its parts.
std::pair<std::string, std::string> mount_parts(const std::string& text)
{
    size_t open = text.find(" (");
    if (open == std::string::npos || text.back() != ')') {
        return {text, ""};
    }
    return {text.substr(0, open), text.substr(open + 2, text.size() - open - 3)};
}

std::string cell_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '|') {
            out += "\\|";
        } else if (c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string code(const std::string& text)
{
    return "`" + cell_escape(text) + "`";
}

std::string short_path(const std::string& path)
{
    return path.size() > 1 && path[0] == '/' ? path.substr(1) : path;
}

std::string exit_text(const RunSummary& run)
{
    if (!run.error.empty()) {
        return "did not end: " + run.error;
    }
    if (run.exit_code >= 0) {
        return "exit " + std::to_string(run.exit_code) + " (" + run.progress + ")";
    }
    return "signal " + std::to_string(run.term_signal);
}

// "old" / "new" for one path, or "" when it matches neither.
std::string path_state(const ImageTree& actual, const ImageTree& before, const ImageTree& after,
                       const std::string& path)
{
    auto find = [&path](const ImageTree& tree) -> std::optional<std::string> {
        auto it = tree.find(path);
        return it == tree.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    std::optional<std::string> now = find(actual);
    if (now == find(before)) {
        return "old";
    }
    if (now == find(after)) {
        return "new";
    }
    return "";
}

std::string backup_state(const ApplianceHolding& holding, const InterruptionReference& reference)
{
    if (!holding.backup) {
        return "none";
    }
    std::vector<std::string> other;
    for (const auto& [name, content] : *holding.backup) {
        auto it = reference.before.boot.find("/" + name);
        if (it == reference.before.boot.end() || it->second != content) {
            other.push_back(name);
        }
    }
    // The complete copy: every image the complete update backed up that the
    // partition held before.
    std::vector<std::string> missing;
    for (const std::string& name : reference.run.backup_copies) {
        if (reference.before.boot.count("/" + name) != 0 && holding.backup->count(name) == 0) {
            missing.push_back(name);
        }
    }
    if (holding.backup->empty()) {
        return "empty folder";
    }
    if (!other.empty()) {
        return "other than old: " + joined(other, ", ");
    }
    return missing.empty() ? "old copy" : "old copy without " + joined(missing, ", ");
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
    if (run.semaphore && *run.semaphore != 1) {
        items.push_back("semaphore " + std::to_string(*run.semaphore));
    }
    return items.empty() ? "nothing" : joined(items, "; ");
}

// The volume's top-level entries, a directory standing with its whole content.
ImageTree volume_top_level(const std::map<std::string, std::string>& volume)
{
    ImageTree top;
    for (const auto& [path, content] : volume) {
        size_t slash = path.find('/', 1);
        std::string name = path.substr(0, slash);
        top[name] += path + "\n" + content + "\n";
    }
    return top;
}

std::string volume_state(const ApplianceHolding& holding, const InterruptionReference& reference)
{
    std::string state = content_state(volume_top_level(holding.volume), volume_top_level(reference.before.volume),
                                      volume_top_level(reference.after.volume));
    if (state == "old") {
        return "nothing staged";
    }
    if (state == "new") {
        return "staged";
    }
    const std::string mixed = "mixed ";
    return state.rfind(mixed, 0) == 0 ? "partly staged " + state.substr(mixed.size()) : state;
}

// What a run left, in the words of the table: "good" when it is what a
// complete update leaves, else what differs.
std::string holding_text(const ApplianceHolding& holding, const InterruptionReference& reference)
{
    if (!holding.error.empty()) {
        return "unreadable";
    }
    if (same_as_complete_update(holding, reference)) {
        return "**good**";
    }
    std::vector<std::string> parts;
    parts.push_back("boot " + content_state(holding.boot, reference.before.boot, reference.after.boot) + ", " +
                    (boot_partition_bootable(holding) ? "boots" : "**does not boot**"));
    std::string factory = content_state(holding.factory, reference.before.factory, reference.after.factory);
    if (factory != "new" || !holding.factory_verifies) {
        parts.push_back("factory " + factory + (holding.factory_verifies ? "" : ", does not verify"));
    }
    if (holding.volume != reference.after.volume) {
        parts.push_back(volume_state(holding, reference));
    }
    return joined(parts, "; ");
}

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

}  // namespace

ApplianceProfile interruption_profile()
{
    ApplianceProfile profile = sample_profile();
    profile.boot.files.push_back({"/i211Tools.tgz", "old tools", 0644});
    profile.boot.files.push_back({"/updater", "old updater", 0755});
    profile.boot.unlisted = {"/i211Tools.tgz", "/updater"};
    profile.wrapped_tools = {"/bin/cp",   "/bin/mv",   "/bin/rm",     "/bin/mkdir", "/bin/grep",
                             "/bin/sync", "/bin/sh",   "/usr/bin/xz", "/bin/mount", "/bin/umount"};
    return profile;
}

PackageSpec interruption_package()
{
    PackageSpec pkg;
    pkg.bios = PackageBios::none;
    pkg.hda1_extracted_size = 64 * 1024;
    pkg.files["uboot_do_upd.sh"] = PackageFile::with("exit 0\n");
    return pkg;
}

std::string boundary_text(const CommandBoundary& boundary)
{
    if (boundary.tool == "sh" && boundary.argv.size() == 3 && boundary.argv[1] == "-c") {
        return boundary.argv[2];
    }
    return joined(boundary.argv, " ");
}

std::vector<CommandBoundary> command_boundaries(const std::vector<StandinOrderedCall>& order)
{
    std::vector<CommandBoundary> boundaries;
    std::map<std::string, long long> calls_of_tool;
    // Processes of shells started with a command line, and of everything
    // they started for it: their calls are that command's own.
    std::set<long long> inside_shell;
    for (const StandinOrderedCall& entry : order) {
        long long tool_call = ++calls_of_tool[entry.tool];
        if (inside_shell.count(entry.pid) != 0 || inside_shell.count(entry.parent_pid) != 0) {
            inside_shell.insert(entry.pid);
            continue;
        }
        const std::vector<std::string>& argv = entry.call.argv;
        if (entry.tool == "sh" && argv.size() >= 2 && argv[1] == "-c") {
            inside_shell.insert(entry.pid);
        }
        boundaries.push_back({static_cast<int>(boundaries.size()) + 1, entry.tool, tool_call, argv});
    }
    return boundaries;
}

bool run_reference(InterruptionReference* reference, std::string* error)
{
    std::unique_ptr<Appliance> appliance = appliance_with_package(error);
    if (appliance == nullptr) {
        return false;
    }
    reference->before = read_holding(*appliance);
    RunResult r = appliance->run(updater_request(kPackageDir));
    reference->run = summarize_run(r);
    if (!r.exited(0)) {
        *error = "the complete update did not succeed: " + r.describe();
        return false;
    }
    reference->boundaries = command_boundaries(r.call_order);
    reference->after = read_holding(*appliance);
    for (const ApplianceHolding* holding : {&reference->before, &reference->after}) {
        if (!holding->error.empty()) {
            *error = holding->error;
            return false;
        }
    }
    return true;
}

InterruptionOutcome interrupt_at(const CommandBoundary& boundary)
{
    InterruptionOutcome o;
    o.boundary = boundary;
    std::string error;
    std::unique_ptr<Appliance> appliance = appliance_with_package(&error);
    if (appliance == nullptr || !run_killed(*appliance, boundary, &o.killed, &error)) {
        o.killed.error = "setup: " + error;
        return o;
    }
    o.after_kill = read_holding(*appliance);
    o.rerun = summarize_run(appliance->run(updater_request(kPackageDir)));
    o.after_rerun = read_holding(*appliance);
    if (o.killed.mounts_left.empty()) {
        return o;
    }

    // The user retries at once: the same kill on another appliance, then
    // the package again with the killed run's mounts still in place.
    appliance = appliance_with_package(&error);
    RunSummary killed_again;
    if (appliance == nullptr || !run_killed(*appliance, boundary, &killed_again, &error)) {
        o.retry = RunSummary{};
        o.retry->error = "setup: " + error;
        return o;
    }
    RunRequest retry = updater_request(kPackageDir);
    for (const std::string& mount : killed_again.mounts_left) {
        auto [point, device] = mount_parts(mount);
        retry.companions.push_back(leftover_mount(device, point));
    }
    o.retry = summarize_run(appliance->run(retry));
    if (killed_again.last_command != o.killed.last_command || killed_again.mounts_left != o.killed.mounts_left) {
        o.retry->error = "the second kill at this command ended elsewhere: " + killed_again.last_command;
    }
    o.after_retry = read_holding(*appliance);
    return o;
}

std::string content_state(const ImageTree& actual, const ImageTree& before, const ImageTree& after)
{
    if (actual == before) {
        return "old";
    }
    if (actual == after) {
        return "new";
    }
    std::set<std::string> paths;
    for (const ImageTree* tree : {&actual, &before, &after}) {
        for (const auto& entry : *tree) {
            paths.insert(entry.first);
        }
    }
    // Each path the update changes is new, removed (as the update removes
    // it), still old, or something else; a path it leaves alone counts
    // only when it changed all the same.
    std::vector<std::string> fresh;
    std::vector<std::string> removed;
    std::vector<std::string> stale;
    std::vector<std::string> other;
    for (const std::string& path : paths) {
        auto in = [&path](const ImageTree& tree) {
            auto it = tree.find(path);
            return it == tree.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
        };
        if (in(before) == in(after)) {
            if (in(actual) != in(before)) {
                other.push_back(short_path(path));
            }
            continue;
        }
        std::string state = path_state(actual, before, after, path);
        if (state == "new") {
            (in(after) ? fresh : removed).push_back(short_path(path));
        } else {
            (state == "old" ? stale : other).push_back(short_path(path));
        }
    }
    if (fresh.empty() && other.empty()) {
        return "old (removed: " + joined(removed, ", ") + ")";
    }
    std::vector<std::string> parts;
    for (const auto& [label, names] : {std::pair<const char*, const std::vector<std::string>*>{"new", &fresh},
                                       {"removed", &removed},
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

bool same_as_complete_update(const ApplianceHolding& holding, const InterruptionReference& reference)
{
    const ApplianceHolding& after = reference.after;
    return holding.error.empty() && holding.boot == after.boot && holding.factory == after.factory &&
           holding.boot_verifies && holding.factory_verifies && holding.volume == after.volume;
}

std::vector<std::string> invariant_violations(const InterruptionOutcome& o)
{
    std::vector<std::string> found;
    std::string command = boundary_text(o.boundary);
    if (!o.killed.error.empty()) {
        found.push_back("the killed run: " + o.killed.error);
        return found;
    }
    if (o.killed.term_signal != 9) {
        found.push_back("the updater was not killed: " + exit_text(o.killed));
    }
    if (o.killed.last_command != command) {
        found.push_back("the updater's last command was \"" + o.killed.last_command + "\", not \"" + command + "\"");
    }
    // SEM_UNDO: the kernel gives back the count of a holder that dies.
    for (const RunSummary* run : {&o.killed, &o.rerun}) {
        if (run->semaphore && *run->semaphore != 1) {
            found.push_back("the boot semaphore is left at " + std::to_string(*run->semaphore));
        }
    }
    for (const ApplianceHolding* holding : {&o.after_kill, &o.after_rerun}) {
        if (!holding->error.empty()) {
            found.push_back(holding->error);
        }
    }
    if (!o.rerun.error.empty()) {
        found.push_back("the run after the restart: " + o.rerun.error);
    }
    if (o.retry && !o.retry->error.empty()) {
        found.push_back("the retry: " + o.retry->error);
    }
    return found;
}

InterruptionRow summarize(const InterruptionReference& reference, const InterruptionOutcome& o)
{
    InterruptionRow row;
    row.number = o.boundary.number;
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
        std::to_string(row.number),
        code(boundary_text(o.boundary)),
        o.killed.progress,
        cell_escape(content_state(o.after_kill.boot, reference.before.boot, reference.after.boot)),
        cell_escape(factory),
        row.bootable_after_kill ? "yes" : "**no**",
        cell_escape(backup_state(o.after_kill, reference)),
        cell_escape(volume_state(o.after_kill, reference)),
        cell_escape(left_behind(o.killed)),
        cell_escape(exit_text(o.rerun) + ": " + holding_text(o.after_rerun, reference)),
        cell_escape(rerun_backup),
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
    };
    fields.insert(fields.end(), row.violations.begin(), row.violations.end());
    std::string line;
    for (const std::string& field : fields) {
        line += (line.empty() ? "" : "\t") + standin::escape(field);
    }
    return line + "\n";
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
    if (fields.size() < 8) {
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
    row.violations.assign(fields.begin() + 8, fields.end());
    return row;
}

std::string interruption_document(const InterruptionReference& reference, const std::vector<InterruptionRow>& rows)
{
    int unbootable = 0;
    int unbootable_fixed = 0;
    int rerun_good = 0;
    int boot_mounts = 0;
    int boot_mounts_good = 0;
    int other_mounts = 0;
    int other_mounts_good = 0;
    int over_with_half = 0;
    int over_with_new = 0;
    int broken = 0;
    std::vector<std::string> stranded;
    for (const InterruptionRow& row : rows) {
        unbootable += row.bootable_after_kill ? 0 : 1;
        unbootable_fixed += !row.bootable_after_kill && row.rerun_good ? 1 : 0;
        rerun_good += row.rerun_good ? 1 : 0;
        if (row.retried) {
            (row.boot_mount_left ? boot_mounts : other_mounts) += 1;
            (row.boot_mount_left ? boot_mounts_good : other_mounts_good) += row.retry_good ? 1 : 0;
        }
        over_with_half += row.backup_overwritten == BackupOverwrite::WithHalfWritten ? 1 : 0;
        over_with_new += row.backup_overwritten == BackupOverwrite::WithNew ? 1 : 0;
        broken += row.violations.empty() ? 0 : 1;
        // Cannot boot, and running again at once does not repair it either.
        if (!row.bootable_after_kill && !(row.retried ? row.retry_good : row.rerun_good)) {
            stranded.push_back(std::to_string(row.number));
        }
    }
    std::ostringstream out;
    out << "A complete update with boot media starts " << reference.boundaries.size() << " commands; "
        << rows.size() << " of them are interrupted below.\n\n"
        << "- **Cannot boot after the kill:** " << unbootable << " of " << rows.size() << " points. "
        << "A second run of the same package in a fresh system (after a restart) repairs " << unbootable_fixed
        << " of them, if the appliance gets to run it.\n"
        << "- **A second run in a fresh system** leaves the state of a complete update at " << rerun_good << " of "
        << rows.size() << " points.\n"
        << "- **Left mounted:** " << boot_mounts << " points leave a boot device partition on /tmp/bootmnt; run "
        << "again at once, with that mount still there, the update leaves the state of a complete update at "
        << boot_mounts_good << " of them. " << other_mounts << " leave another mount (the system partition on "
        << "/tmpRoot); run again at once, the update completes at " << other_mounts_good << " of them.\n"
        << "- **Stranded:** at " << stranded.size() << " points (" << (stranded.empty() ? "none" : joined(stranded, ", "))
        << ") the appliance cannot boot and running the package again at once does not repair it.\n"
        << "- **Backup overwritten (⚠):** at " << over_with_half << " points the second run backs up the "
        << "half-written boot partition over the old copy that the killed run left in \"vexab@ckup\"; at "
        << over_with_new << " more it backs up the complete new images over it. Should that second run fail "
        << "after its backup, its restore puts back what it copied, not the old system.\n"
        << "- **Boot device semaphore:** free after every kill (SEM_UNDO). Invariants broken at " << broken
        << " points.\n\n";
    out << "| # | Command killed before it ran | Progress | Boot partition | Factory partition | Boots | "
           "vexab@ckup | Volume | Left behind | Run again in a fresh system | That run backed up | "
           "Run again at once (mount still there) |\n"
        << "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const InterruptionRow& row : rows) {
        out << row.markdown << "\n";
    }
    return out.str();
}

}  // namespace applsim
