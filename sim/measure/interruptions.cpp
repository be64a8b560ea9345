#include "sim/measure/interruptions.h"

#include "sim/appliance/run_plan.h"
#include "sim/host/host_files.h"

namespace applsim {

namespace {

constexpr const char* kKillControl = "kill_updater_on_call";
constexpr const char* kKillInCopyControl = "kill_updater_in_copy_on_call";
constexpr const char* kKillInRemovalControl = "kill_updater_in_removal_on_call";
constexpr const char* kKillAfterEntriesControl = "kill_after_entries";

std::unique_ptr<Appliance> appliance_with_package(MeasuredUpdate update, std::string* error)
{
    std::unique_ptr<Appliance> appliance = Appliance::create(interruption_profile(), error);
    if (appliance != nullptr && !write_package(appliance->host_path(kPackageDir), package_of(update), error)) {
        return nullptr;
    }
    return appliance;
}

// The run of a fresh appliance killed at `boundary`. Afterwards the tool is
// back to its plain behaviour, so that no later run dies there again.
bool run_killed(Appliance& appliance, const CommandBoundary& boundary, RunSummary* killed, std::string* error)
{
    std::string tool = boundary.tool;
    StandinBehaviour kill;
    if (boundary.inside_copy) {
        tool = "cp";
        kill.extra = {{kKillInCopyControl, std::to_string(boundary.copy_call)}};
    } else if (boundary.after_entries > 0) {
        tool = "rm";
        kill.extra = {{kKillInRemovalControl, std::to_string(boundary.removal_call)},
                      {kKillAfterEntriesControl, std::to_string(boundary.after_entries)}};
    } else {
        kill.extra = {{kKillControl, std::to_string(boundary.tool_call)}};
    }
    if (!appliance.configure(tool, kill)) {
        *error = "cannot configure " + tool;
        return false;
    }
    *killed = summarize_run(appliance.run(updater_request(kPackageDir)));
    if (!appliance.configure(tool, StandinBehaviour{})) {
        *error = "cannot configure " + tool;
        return false;
    }
    return true;
}

// The staged system's first boot: it unpacks the root file system archive
// the killed run staged, so the package's version becomes the installed
// system's, and takes the staged files off the volume. False (nothing
// changed) where no archive was staged.
bool boot_staged_system(Appliance& appliance, bool* unpacked, std::string* error)
{
    *unpacked = false;
    bool staged = false;
    for (const char* archive : {"/volume1/VexaUpgrade.tar", "/volume1/VexaUpgrade.tar.gz"}) {
        staged = staged || appliance.exists(archive);
    }
    if (!staged) {
        return true;
    }
    std::optional<std::string> version = appliance.read_file(std::string(kPackageDir) + "/VERSION");
    if (!version || !appliance.write_file("/etc.defaults/VERSION", *version)) {
        *error = "cannot unpack the staged system's VERSION";
        return false;
    }
    for (const char* staged_name : {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradePackages",
                                    "VexaUpgradeIndexdb.tgz", "VexaUpgradeVexahdpackImg.tgz"}) {
        if (!remove_tree(appliance.host_path(std::string("/volume1/") + staged_name))) {
            *error = std::string("cannot take away the staged ") + staged_name;
            return false;
        }
    }
    *unpacked = true;
    return true;
}

// The next package the interface unpacks: the same content one build newer,
// so that it is accepted whichever of the two systems runs.
bool unpack_newer_package(Appliance& appliance, MeasuredUpdate update, std::string* error)
{
    PackageSpec newer = package_of(update);
    newer.version.buildnumber = std::to_string(std::stoi(newer.version.buildnumber.value_or("0")) + 1);
    return remove_tree(appliance.host_path(kPackageDir)) && write_package(appliance.host_path(kPackageDir), newer, error);
}

// After the same kill on another appliance and a restart, a newer package
// with an install that fails after its backup: every look-up in the
// package list fails, so the install ends with 16 and restores the
// partition from the backup folder in place.
void run_failing_after_backup(const CommandBoundary& boundary, InterruptionOutcome* o)
{
    std::string error;
    std::unique_ptr<Appliance> appliance = appliance_with_package(boundary.update, &error);
    RunSummary killed_again;
    StandinBehaviour failing;
    failing.exit_code = 1;
    if (appliance == nullptr || !run_killed(*appliance, boundary, &killed_again, &error) ||
        !boot_staged_system(*appliance, &o->failing_after_unpack, &error) ||
        !unpack_newer_package(*appliance, boundary.update, &error) || !appliance->configure("grep", failing)) {
        o->failing = RunSummary{};
        o->failing->error = "setup: " + (error.empty() ? std::string("cannot configure grep") : error);
        return;
    }
    o->before_failing = read_holding(*appliance);
    o->failing = summarize_run(appliance->run(updater_request(kPackageDir)));
    o->after_failing = read_holding(*appliance);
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

PackageSpec rolled_back_package()
{
    PackageSpec pkg = interruption_package();
    pkg.bios = PackageBios::ami;
    pkg.files[updater_is_32bit() ? "afulnx_26_32" : "afulnx_26_64"] = PackageFile::absent();
    return pkg;
}

PackageSpec package_of(MeasuredUpdate update)
{
    return update == MeasuredUpdate::rolled_back ? rolled_back_package() : interruption_package();
}

namespace {

// Each removal of the backup folder learns how many entries the folder
// holds when it begins: a run killed before the command leaves them there.
bool count_removal_entries(MeasuredUpdate update, std::vector<CommandBoundary>* boundaries, std::string* error)
{
    for (CommandBoundary& boundary : *boundaries) {
        if (boundary.removal_call == 0) {
            continue;
        }
        std::unique_ptr<Appliance> appliance = appliance_with_package(update, error);
        RunSummary killed;
        if (appliance == nullptr || !run_killed(*appliance, boundary, &killed, error)) {
            return false;
        }
        ApplianceHolding holding = read_holding(*appliance);
        if (!holding.error.empty() || killed.last_command != boundary_text(boundary)) {
            *error = "the run killed before \"" + boundary_text(boundary) + "\" cannot be read: " +
                     (holding.error.empty() ? "it ended at " + killed.last_command : holding.error);
            return false;
        }
        boundary.removal_entries =
            holding.backup ? static_cast<int>(holding.backup->size()) + (holding.backup_marker ? 1 : 0) : 0;
    }
    return true;
}

}  // namespace

bool run_update_reference(MeasuredUpdate update, CompleteUpdate* reference, std::string* error)
{
    const int expected_code = update == MeasuredUpdate::complete ? 0 : 21;
    std::unique_ptr<Appliance> appliance = appliance_with_package(update, error);
    if (appliance == nullptr) {
        return false;
    }
    reference->before = read_holding(*appliance);
    RunResult r = appliance->run(updater_request(kPackageDir));
    reference->run = summarize_run(r);
    if (!r.exited(expected_code)) {
        *error = std::string(update == MeasuredUpdate::complete ? "the complete update did not succeed: "
                                                                : "the rolled-back update did not end with 21: ") +
                 r.describe();
        return false;
    }
    reference->boundaries = command_boundaries(r.call_order);
    for (CommandBoundary& boundary : reference->boundaries) {
        boundary.update = update;
    }
    reference->after = read_holding(*appliance);
    for (const ApplianceHolding* holding : {&reference->before, &reference->after}) {
        if (!holding->error.empty()) {
            *error = holding->error;
            return false;
        }
    }
    // The rolled-back update is measured for what its end does to a
    // restored partition: it must have restored one (the old images, less
    // the older system's tools that every run removes before its backup).
    ImageTree restored = reference->before.boot;
    restored.erase("/i211Tools.tgz");
    if (update == MeasuredUpdate::rolled_back && reference->after.boot != restored) {
        *error = "the rolled-back update did not restore the boot partition";
        return false;
    }
    return count_removal_entries(update, &reference->boundaries, error);
}

bool run_reference(InterruptionReference* reference, std::string* error)
{
    return run_update_reference(MeasuredUpdate::complete, &reference->complete, error) &&
           run_update_reference(MeasuredUpdate::rolled_back, &reference->rolled_back, error);
}

std::vector<CommandBoundary> measured_points(const InterruptionReference& reference)
{
    std::vector<CommandBoundary> points = interruption_points(reference.complete.boundaries);
    for (const CommandBoundary& point : interruption_points(reference.rolled_back.boundaries)) {
        if (point.removal_call != 0 && !point.inside_copy) {
            points.push_back(point);
        }
    }
    return points;
}

InterruptionOutcome interrupt_at(const CommandBoundary& boundary)
{
    InterruptionOutcome o;
    o.boundary = boundary;
    std::string error;
    std::unique_ptr<Appliance> appliance = appliance_with_package(boundary.update, &error);
    if (appliance == nullptr || !run_killed(*appliance, boundary, &o.killed, &error)) {
        o.killed.error = "setup: " + error;
        return o;
    }
    o.after_kill = read_holding(*appliance);
    o.rerun = summarize_run(appliance->run(updater_request(kPackageDir)));
    o.after_rerun = read_holding(*appliance);
    if (o.after_kill.backup) {
        run_failing_after_backup(boundary, &o);
    }
    if (o.killed.mounts_left.empty()) {
        return o;
    }

    // The user retries at once: the same kill on another appliance, then
    // the package again with the killed run's mounts still in place.
    appliance = appliance_with_package(boundary.update, &error);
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
    if (o.failing && !o.failing->error.empty()) {
        found.push_back("the failing run: " + o.failing->error);
    }
    return found;
}

}  // namespace applsim
