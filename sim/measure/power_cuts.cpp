#include "sim/measure/power_cuts.h"

#include "sim/host/command.h"
#include "sim/host/host_files.h"
#include "sim/measure/interruptions.h"
#include "sim/measure/markdown.h"
#include "sim/measure/recording_disk.h"
#include "sim/package/package_builder.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace applsim {

namespace {

constexpr const char* kBootNode = "/dev/vexaboot2";
constexpr const char* kFactoryNode = "/dev/vexaboot1";
// Room for the package, the backup folder and the staged archive.
constexpr uint64_t kVolumeKib = 16 * 1024;
constexpr uint64_t kRealVolumeKib = 96 * 1024;
constexpr uint64_t kMiB = 1024 * 1024;

// The sample appliance with its boot media at a real appliance's sizes: a
// 64 MiB boot partition and a 32 MiB factory partition of 4 KiB blocks, a
// kernel of 3 MiB and an initial RAM disk of 6 MiB, a loader of 128 KiB.
void use_real_sizes(ApplianceProfile* profile, PackageSpec* package)
{
    profile->boot.size_kib = 64 * 1024;
    profile->boot.block_size = 4096;
    profile->factory.size_kib = 32 * 1024;
    profile->factory.block_size = 4096;
    const std::pair<PartitionSpec*, std::vector<std::pair<std::string, size_t>>> sized[] = {
        {&profile->boot, {{"/zImage", 3 * kMiB}, {"/rd.gz", 6 * kMiB}}},
        {&profile->factory, {{"/boot/grub/stage2", 128 * 1024}, {"/zImage", 3 * kMiB}, {"/rd.gz", 6 * kMiB}}},
    };
    for (const auto& [partition, files] : sized) {
        for (FileSpec& file : partition->files) {
            for (const auto& [path, size] : files) {
                if (file.path == path) {
                    file.content = filler_content("installed " + path, size);
                }
            }
        }
    }
    package->files["zImage"] = PackageFile::with(filler_content("package zImage", 3 * kMiB + 200 * 1024));
    package->files["rd.gz"] = PackageFile::with(filler_content("package rd.gz", 6 * kMiB + 300 * 1024));
    package->files["stage2"] = PackageFile::with(filler_content("package stage2", 130 * 1024));
    profile->volumes.at(0).image_kib = kRealVolumeKib;
}

// The appliance of docs/interruptions.md with its data volume on an image
// of its own (ext4 with its journal, as the appliances make it), so that the
// volume can be recorded like the partitions; sealed, so that the image holds
// the package before the run.
std::unique_ptr<Appliance> appliance_with_package(UpdateSizes sizes, std::string* error)
{
    ApplianceProfile profile = interruption_profile();
    profile.volumes.at(0).image_kib = kVolumeKib;
    profile.volumes.at(0).format = ImageFormat::Ext4Journaled;
    PackageSpec package = interruption_package();
    if (sizes == UpdateSizes::Real) {
        use_real_sizes(&profile, &package);
    }
    std::unique_ptr<Appliance> appliance = Appliance::create(profile, error);
    if (appliance == nullptr || !write_package(appliance->host_path(kPackageDir), package, error) ||
        !appliance->seal(error)) {
        return nullptr;
    }
    return appliance;
}

// The image of each recorded disk in `appliance`, in the recording's order.
// The host files of the appliance's recorded disks, by RecordedDiskIndex.
std::vector<std::string> disk_images(const Appliance& appliance)
{
    return {appliance.boot_image(), appliance.factory_image(), appliance.volume_image(0)};
}

// The time of each command: the stand-in call that started it (a command
// run through the shell is the shell's call, which lasts as long as it).
std::vector<TimedCommand> timed_commands(const std::vector<StandinOrderedCall>& order)
{
    std::vector<TimedCommand> commands;
    std::map<std::string, long long> calls_of;
    std::map<std::pair<std::string, long long>, const StandinCall*> by_tool_call;
    for (const StandinOrderedCall& call : order) {
        by_tool_call[{call.tool, ++calls_of[call.tool]}] = &call.call;
    }
    for (const CommandBoundary& boundary : command_boundaries(order)) {
        TimedCommand command{boundary, 0, 0};
        auto found = by_tool_call.find({boundary.tool, boundary.tool_call});
        if (found != by_tool_call.end()) {
            command.start_ns = found->second->start_ns.value_or(0);
            command.end_ns = found->second->end_ns.value_or(command.start_ns);
        }
        commands.push_back(command);
    }
    return commands;
}

// One disk of the recorded run: a partition or the data volume, its image
// served through a recording disk in place of the appliance's own.
struct RecordedDisk {
    std::string name;  // "boot", "factory", "volume"
    std::string node;  // the device node the run attaches it as
    std::string image;
    std::unique_ptr<RecordingDisk> disk;
};

bool stop_disks(std::vector<RecordedDisk>* disks, std::string* error)
{
    bool ok = true;
    for (RecordedDisk& d : *disks) {
        ok = (d.disk == nullptr || d.disk->stop(error)) && ok;  // null: never started
    }
    return ok;
}

// The recorded writes applied to the image before give the image after.
bool check_rebuild(const PowerCutRecording& recording, size_t disk, const std::string& image_after,
                   std::string* error)
{
    const std::vector<DiskEvent>& events = recording.disks[disk].events;
    DiskPieces all{events.size(), {}};
    std::string rebuilt = path_join(recording.work_dir, recording.disks[disk].name + ".rebuilt.img");
    if (!rebuild_image(recording.images_before[disk], events, all, rebuilt, error)) {
        return false;
    }
    if (read_file(rebuilt) != read_file(image_after)) {
        *error = "the recorded writes do not rebuild the " + recording.disks[disk].name + " disk";
        return false;
    }
    unlink(rebuilt.c_str());
    return true;
}

FsckResult fsck_check(const std::string& image)
{
    CommandResult r = run_command({"e2fsck", "-fn", image});
    if (r.status < 0 || !WIFEXITED(r.status)) {
        return FsckResult::Unreadable;
    }
    int code = WEXITSTATUS(r.status);
    return code == 0 ? FsckResult::Clean : code < 8 ? FsckResult::NeedsRepair : FsckResult::Unreadable;
}

// What e2fsck -p printed last before it gave up, without the image's name:
// the inconsistency it would not repair alone.
std::string gave_up_on(const std::string& output, const std::string& image)
{
    const std::string prefix = image + ": ";
    std::string found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0 && line.find("UNEXPECTED INCONSISTENCY") == std::string::npos) {
            found = line.substr(prefix.size());
        }
    }
    found.erase(found.find_last_not_of(' ') + 1);
    return found;
}

struct Repair {
    RepairResult result = RepairResult::Nothing;
    std::string gave_up_on;
};

// e2fsck -p as a start-up script runs it: 0 nothing to do, 1 or 2 repaired,
// more: it gave up and wants a person.
Repair fsck_repair(const std::string& image)
{
    CommandResult r = run_command({"e2fsck", "-p", image});
    if (r.status < 0 || !WIFEXITED(r.status)) {
        return {RepairResult::NotRepaired, "e2fsck did not run"};
    }
    int code = WEXITSTATUS(r.status);
    if (code <= 3) {
        return {code == 0 ? RepairResult::Nothing : RepairResult::Repaired, ""};
    }
    return {RepairResult::NotRepaired, gave_up_on(r.out, image)};
}

}  // namespace

std::unique_ptr<Appliance> appliance_in_state(const PowerCutRecording& recording, const CutState& state,
                                              std::string* error)
{
    std::unique_ptr<Appliance> appliance = appliance_with_package(recording.sizes, error);
    if (appliance == nullptr) {
        *error = "setup: " + *error;
        return nullptr;
    }
    const std::vector<std::string> images = disk_images(*appliance);
    for (size_t d = 0; d < recording.disks.size() && d < images.size(); ++d) {
        if (!rebuild_image(recording.images_before[d], recording.disks[d].events, state.applied[d], images[d],
                           error)) {
            *error = "rebuild: " + *error;
            return nullptr;
        }
    }
    return appliance;
}

Rerun run_again(Appliance* appliance, const CompleteUpdate& reference)
{
    RunRequest again = updater_request(kPackageDir);
    // The run's pauses (5 s before the verification, after the BIOS) wait
    // for hardware to settle; nothing in the simulator depends on them, and
    // thousands of states would wait for them in turn.
    again.syscall_rules.push_back(pause_until_exists("no pause", "/"));
    Rerun r;
    r.run = appliance->run(again);
    r.after = read_holding(*appliance);
    r.boot_fsck = fsck_check(appliance->boot_image());
    r.factory_fsck = fsck_check(appliance->factory_image());
    r.good = r.run.exited(0) && r.after.error.empty() && same_as_complete_update(r.after, reference) &&
             r.boot_fsck == FsckResult::Clean && r.factory_fsck == FsckResult::Clean;
    return r;
}

std::string rerun_left_text(const Rerun& rerun, const CompleteUpdate& reference)
{
    if (rerun.good) {
        return "**good**";
    }
    if (!rerun.after.error.empty() || !same_as_complete_update(rerun.after, reference)) {
        return holding_text(rerun.after, reference);
    }
    std::vector<std::string> unclean;
    if (rerun.boot_fsck != FsckResult::Clean) {
        unclean.push_back(std::string("boot ") + fsck_text(rerun.boot_fsck));
    }
    if (rerun.factory_fsck != FsckResult::Clean) {
        unclean.push_back(std::string("factory ") + fsck_text(rerun.factory_fsck));
    }
    if (unclean.empty()) {
        return "as a complete update leaves it, but the run failed";
    }
    return "file systems: " + joined(unclean, ", ");
}

bool start_up_check_gives_up(const PowerCutRecording& recording, const CutState& state,
                             const std::string& scratch_dir, std::string* error)
{
    bool gives_up = false;
    error->clear();
    for (size_t d : kBootDeviceDisks) {
        if (d >= recording.disks.size()) {
            break;
        }
        const std::string image = scratch_dir + "/" + recording.disks[d].name + ".img";
        if (!rebuild_image(recording.images_before[d], recording.disks[d].events, state.applied[d], image, error)) {
            *error = "rebuild: " + *error;
            return false;
        }
        gives_up = fsck_repair(image).result == RepairResult::NotRepaired || gives_up;
        unlink(image.c_str());
    }
    return gives_up;
}

void start_up_check(const Appliance& appliance)
{
    for (const std::string& image : {appliance.boot_image(), appliance.factory_image()}) {
        fsck_repair(image);
    }
}

namespace {

// The other policy, where e2fsck -p gave up: e2fsck -fy on both partitions
// (it answers every question yes), then the package again.
std::string judged_after_fsck_y(const PowerCutRecording& recording, const CutState& state)
{
    std::string error;
    std::unique_ptr<Appliance> appliance = appliance_in_state(recording, state, &error);
    if (appliance == nullptr) {
        return "error: " + error;
    }
    for (const std::string& image : {appliance->boot_image(), appliance->factory_image()}) {
        run_command({"e2fsck", "-fy", image});
    }
    Rerun rerun = run_again(appliance.get(), recording.reference);
    return rerun.good ? "good" : rerun_left_text(rerun, recording.reference);
}

}  // namespace

CutLimits cut_limits(const PowerCutRecording& recording, DiskModel model)
{
    CutLimits limits;
    if (model == DiskModel::NoFlush) {
        // One interval per partition, the whole update: its fixed sample
        // already cuts the writes in order at every block, and each random
        // subset of everything the update wrote costs a judged state.
        limits.random_subsets = 64;
    }
    if (recording.sizes == UpdateSizes::Real) {
        limits.every_subset_writes = 6;
        limits.every_subset_units = 6;
        limits.sampled_places = 8;
        limits.random_subsets = 8;
        limits.tear_places = 2;
    }
    return limits;
}

const char* repair_text(RepairResult result)
{
    switch (result) {
    case RepairResult::Nothing:
        return "-";
    case RepairResult::MarkedClean:
        return "marked clean";
    case RepairResult::Repaired:
        return "repaired";
    case RepairResult::NotRepaired:
        break;
    }
    return "not repaired";
}

const char* fsck_text(FsckResult result)
{
    switch (result) {
    case FsckResult::Clean:
        return "clean";
    case FsckResult::NeedsRepair:
        return "needs repair";
    case FsckResult::Unreadable:
        break;
    }
    return "unreadable";
}

bool record_complete_update(const std::string& work_dir, PowerCutRecording* recording, std::string* error,
                            UpdateSizes sizes)
{
    recording->sizes = sizes;
    std::unique_ptr<Appliance> appliance = appliance_with_package(sizes, error);
    return appliance != nullptr && record_run(appliance.get(), work_dir, false, recording, error);
}

bool record_run(Appliance* appliance, const std::string& work_dir, bool skip_pauses, PowerCutRecording* recording,
                std::string* error)
{
    recording->work_dir = work_dir;
    recording->reference.before = read_holding(*appliance);
    if (!recording->reference.before.error.empty()) {
        *error = recording->reference.before.error;
        return false;
    }
    const std::vector<std::string> images = disk_images(*appliance);
    std::vector<RecordedDisk> disks;
    disks.push_back({"boot", kBootNode, images[kBootDisk], nullptr});
    disks.push_back({"factory", kFactoryNode, images[kFactoryDisk], nullptr});
    disks.push_back({"volume", appliance->volume_device(0), images[kVolumeDisk], nullptr});
    RunRequest request = updater_request(kPackageDir);
    for (RecordedDisk& d : disks) {
        std::string before = path_join(work_dir, d.name + ".before.img");
        std::string mount_dir = path_join(work_dir, d.name + ".disk");
        if (!copy_file(d.image, before) || !make_dirs(mount_dir)) {
            *error = "cannot prepare the " + d.name + " disk's recording in " + work_dir;
            return false;
        }
        recording->images_before.push_back(before);
        d.disk = RecordingDisk::start(d.image, path_join(work_dir, d.name + ".log"), mount_dir, error);
        if (d.disk == nullptr) {
            stop_disks(&disks, error);
            return false;
        }
        request.partition_files[d.node] = d.disk->disk_path();
    }
    request.syscall_rules.push_back(timed_fsync("fsync"));
    if (skip_pauses) {
        request.syscall_rules.push_back(pause_until_exists("no pause", "/"));
    }
    RunResult r = appliance->run(request);
    if (!stop_disks(&disks, error)) {
        return false;
    }
    if (!r.exited(0)) {
        *error = "the complete update did not succeed: " + r.describe();
        return false;
    }
    recording->reference.boundaries = command_boundaries(r.call_order);
    recording->commands = timed_commands(r.call_order);
    for (size_t d = 0; d < disks.size(); ++d) {
        std::optional<std::vector<DiskEvent>> events = read_write_log(path_join(work_dir, disks[d].name + ".log"), error);
        if (!events) {
            return false;
        }
        mark_flush_causes(fsync_calls(r.syscall_notes), disks[d].node, &*events);
        // The volume's file system keeps a journal whose commits send a
        // cache flush (ext4's default): each of its flushes orders.
        recording->disks.push_back({disks[d].name, std::move(*events), disks[d].name == "volume"});
        if (!check_rebuild(*recording, d, disks[d].image, error)) {
            return false;
        }
    }
    recording->reference.after = read_holding(*appliance);
    if (!recording->reference.after.error.empty()) {
        *error = recording->reference.after.error;
        return false;
    }
    return true;
}

int command_at(const std::vector<TimedCommand>& commands, int64_t time_ns)
{
    int found = -1;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (commands[i].start_ns <= time_ns) {
            found = static_cast<int>(i);
        }
    }
    return found;
}

int command_of_state(const PowerCutRecording& recording, const CutState& state)
{
    return state.last_write == 0 ? -1 : command_at(recording.commands, state.time_ns);
}

size_t event_count(const RecordedDiskLog& disk, DiskRecordKind kind)
{
    size_t n = 0;
    for (const DiskEvent& e : disk.events) {
        n += e.kind == kind ? 1 : 0;
    }
    return n;
}

CutOutcome examine_cut(const PowerCutRecording& recording, const CutState& state)
{
    CutOutcome o;
    std::string error;
    std::unique_ptr<Appliance> appliance = appliance_in_state(recording, state, &error);
    if (appliance == nullptr) {
        o.error = error;
        return o;
    }
    const std::vector<std::string> images = disk_images(*appliance);
    o.boot_fsck = fsck_check(images[kBootDisk]);
    o.factory_fsck = fsck_check(images[kFactoryDisk]);

    const CompleteUpdate& ref = recording.reference;
    ApplianceHolding holding = read_holding(*appliance);
    o.mountable = holding.error.empty();
    o.boot_content = holding.boot.empty() ? "unreadable" : content_state(holding.boot, ref.before.boot, ref.after.boot);
    o.factory_content =
        holding.factory.empty() ? "unreadable" : content_state(holding.factory, ref.before.factory, ref.after.factory);
    o.boots = o.mountable && appliance_bootable(holding);

    // What the installation environment does: repair the file systems as a
    // start-up would, then run the same package again.
    Repair boot_repair = fsck_repair(images[kBootDisk]);
    Repair factory_repair = fsck_repair(images[kFactoryDisk]);
    o.repair = boot_repair.result == RepairResult::Nothing      ? factory_repair.result
               : factory_repair.result == RepairResult::Nothing ? boot_repair.result
               : boot_repair.result == factory_repair.result    ? boot_repair.result
                                                                : RepairResult::NotRepaired;
    std::vector<std::string> gave_up;
    if (boot_repair.result == RepairResult::NotRepaired) {
        gave_up.push_back("boot: " + boot_repair.gave_up_on);
    }
    if (factory_repair.result == RepairResult::NotRepaired) {
        gave_up.push_back("factory: " + factory_repair.gave_up_on);
    }
    o.gave_up_on = joined(gave_up, "; ");
    // A file system the cut left marked as mounted is checked in full and
    // marked clean: that is all a repair does where e2fsck -n found nothing.
    if (o.repair == RepairResult::Repaired && o.boot_fsck == FsckResult::Clean &&
        o.factory_fsck == FsckResult::Clean) {
        o.repair = RepairResult::MarkedClean;
    }
    const std::optional<ImageTree> boot_found = appliance->boot_tree();
    const std::optional<ImageTree> factory_found = appliance->factory_tree();
    Rerun rerun = run_again(appliance.get(), ref);
    o.rerun_exit = rerun.run.started && !rerun.run.timed_out ? rerun.run.exit_code : -1;
    o.rerun_progress = progress_text(rerun.run.progress);
    o.rerun_good = rerun.good;
    if (!o.rerun_good) {
        o.rerun_left = rerun_left_text(rerun, ref);
    }
    o.rerun_left_partitions = boot_found && factory_found && rerun.after.error.empty() &&
                              rerun.after.boot == *boot_found && rerun.after.factory == *factory_found;
    if (!o.gave_up_on.empty()) {
        o.after_fsck_y = judged_after_fsck_y(recording, state);
    }
    return o;
}

std::string serialize_outcome(const CutOutcome& o)
{
    std::ostringstream out;
    out << static_cast<int>(o.boot_fsck) << '\t' << static_cast<int>(o.factory_fsck) << '\t' << o.mountable << '\t'
        << o.boot_content << '\t' << o.factory_content << '\t' << o.boots << '\t' << static_cast<int>(o.repair) << '\t' << o.rerun_exit
        << '\t' << o.rerun_progress << '\t' << o.rerun_good << '\t' << o.rerun_left_partitions << '\t' << o.rerun_left
        << '\t' << o.gave_up_on << '\t' << o.after_fsck_y << '\t' << o.error << '\n';
    return out.str();
}

std::optional<CutOutcome> parse_outcome(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) {
        fields.push_back(field);
    }
    if (fields.size() == 14) {
        fields.emplace_back();  // no error
    }
    if (fields.size() != 15) {
        return std::nullopt;
    }
    CutOutcome o;
    o.boot_fsck = static_cast<FsckResult>(atoi(fields[0].c_str()));
    o.factory_fsck = static_cast<FsckResult>(atoi(fields[1].c_str()));
    o.mountable = fields[2] == "1";
    o.boot_content = fields[3];
    o.factory_content = fields[4];
    o.boots = fields[5] == "1";
    o.repair = static_cast<RepairResult>(atoi(fields[6].c_str()));
    o.rerun_exit = atoi(fields[7].c_str());
    o.rerun_progress = fields[8];
    o.rerun_good = fields[9] == "1";
    o.rerun_left_partitions = fields[10] == "1";
    o.rerun_left = fields[11];
    o.gave_up_on = fields[12];
    o.after_fsck_y = fields[13];
    o.error = fields[14];
    return o;
}

}  // namespace applsim
