/*
 * Runs the updater in an appliance while following its progress from two sides: a companion inside
 * the appliance polls the progress file and logs what the user interface would see, while on the
 * host a ProgressWatch feeds the live bar from the run's tick callback. The partitions are
 * snapshotted before the run so the summary can show what changed. After the run, the companion's
 * log supplies the stages, with the host watch's records as the fallback. Separate helpers list a
 * volume's top-level entries and print the difference between two such listings.
 */
#include "sim/cli/cli_watched_run.h"

#include "sim/host/host_files.h"
#include "sim/appliance/run_plan.h"

#include <csignal>
#include <sys/stat.h>

namespace applsim {

// Written by the handler below; run_watched passes its address to the run as request.cancel.
volatile sig_atomic_t g_cli_cancel = 0;

void install_cancel_handlers()
{
    struct sigaction action = {};
    // A lambda without captures converts to the plain function pointer that sa_handler needs, and
    // it only stores to a sig_atomic_t flag. sa_flags stays zero, so there is no SA_RESTART, and
    // most blocking calls that the signal interrupts return EINTR.
    action.sa_handler = [](int) { g_cli_cancel = 1; };
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

namespace {

constexpr const char* kInterfaceLog = "/.sim/ui-progress.log";

}  // namespace

WatchedRun run_watched(Appliance& appliance, RunRequest request, FILE* out, bool live_bar)
{
    WatchedRun watched;
    watched.before = snapshot_partitions(appliance);
    // Starting from an empty log keeps lines left by an earlier run in the same appliance out of
    // this run's stages.
    appliance.write_file(kInterfaceLog, "");
    request.companions.push_back(poll_progress(kInterfaceLog));
    ProgressWatch watch(appliance.root() + "/tmp/update.progress");
    ProgressBar bar(out);
    if (live_bar) {
        // Each tick polls the host-side progress file. The bar gets a new record only when poll
        // reports one, but tick runs every time, so the elapsed time keeps moving during pauses.
        request.on_tick = [&] {
            if (watch.poll()) {
                bar.update(watch);
            }
            bar.tick();
        };
    }
    request.cancel = &g_cli_cancel;
    watched.result = appliance.run(request);
    if (live_bar) {
        if (watch.poll()) {
            bar.update(watch);  // the last record, written after the last tick
        }
        bar.finish();
    }
    // The companion's log is the interface's own view. When it is missing or yields no records,
    // every record the host watch saw is used instead.
    watched.stages = parse_stage_lines(appliance.read_file(kInterfaceLog).value_or(""));
    if (watched.stages.empty()) {
        watched.stages = watch.seen();
    }
    return watched;
}

std::map<std::string, std::string> volume_listing(const Appliance& appliance, const std::string& volume)
{
    std::map<std::string, std::string> listing;
    // A non-empty host path means the volume is a directory on this machine, so it is read
    // directly. Otherwise the listing comes from the image.
    std::string host = appliance.host_path(volume);
    if (!host.empty()) {
        for (const std::string& name : directory_names(host)) {
            struct stat st;
            // lstat lists a symlink by its own size instead of following it. An entry that cannot
            // be stat'ed is left out rather than failing the listing.
            if (name == kFillerName || lstat(path_join(host, name).c_str(), &st) != 0) {
                continue;
            }
            listing[name] = S_ISDIR(st.st_mode) ? "folder" : std::to_string(st.st_size) + " bytes";
        }
        return listing;
    }
    std::optional<std::vector<ImageEntry>> entries = appliance.list_volume_dir(volume);
    for (const ImageEntry& entry : entries.value_or(std::vector<ImageEntry>{})) {
        // lost+found is skipped only here, in the image listing. The filler file is skipped in
        // both branches.
        if (entry.name != "lost+found" && entry.name != kFillerName) {
            listing[entry.name] = S_ISDIR(entry.mode) ? "folder" : std::to_string(entry.size) + " bytes";
        }
    }
    return listing;
}

void print_volume_changes(FILE* out, const std::string& volume, const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after)
{
    // Entries are compared by their size text only, so a file rewritten at the same size shows no
    // change. Example: before {a: "10 bytes"}, after {a: "12 bytes", b: "folder"} gives "~ a (10
    // bytes -> 12 bytes)" and "+ b (folder)". Added and changed entries come first, in name order,
    // and removed ones follow.
    std::vector<std::string> changes;
    for (const auto& [name, size] : after) {
        auto old = before.find(name);
        if (old == before.end()) {
            changes.push_back("+ " + name + " (" + size + ")");
        } else if (old->second != size) {
            changes.push_back("~ " + name + " (" + old->second + " -> " + size + ")");
        }
    }
    for (const auto& [name, size] : before) {
        if (after.count(name) == 0) {
            changes.push_back("- " + name);
        }
    }
    // With no changes, " unchanged" goes on the header line itself.
    fprintf(out, "volume %s:%s\n", volume.c_str(), changes.empty() ? " unchanged" : "");
    for (const std::string& change : changes) {
        fprintf(out, "    %s\n", change.c_str());
    }
}

}  // namespace applsim
