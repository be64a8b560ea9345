// updater-bench: the updater's figures, measured on the real static binary
// in a simulated appliance.
//
//   updater-bench [REPETITIONS]      (default 5; run as root)
//
// 1. The wall time of a whole update run of a package whose "hda1.tgz"
//    extracts to 256 MiB, beside the wall time of
//    "/usr/bin/xz -cd hda1.tgz > /volume1/x.tar" in the same appliance: the
//    medians of REPETITIONS runs of each, taken in turns, and their ratio.
//    The same again with an archive of 1 MiB, which shows the run's fixed
//    cost; the differences between the two sizes set what the extraction
//    costs inside the run against what it costs xz alone. They match only
//    when the updater notices the end of the extraction child at once.
//    1b. The same with the answers of 3.10.35, a kernel the appliances run,
//    which has no pidfd: the same requirement holds there.
// 2. The size of the stripped static updater.
// 3. The updater's own peak resident memory during such a run (its children,
//    the shells and xz, not counted).
// 4. A complete update with the boot media (boot partition, factory
//    partition, a BIOS flash) and the same 256 MiB archive, each run in a
//    fresh appliance: its wall time beside the pauses the updater must make
//    (5 s before each verification of the boot partition, 5 s after a BIOS
//    flash, counted from the run's syslog) and the time spent in external
//    commands (the union of the call times the stand-ins and the wrapped
//    tools record: shells, cp, rm, mv, grep, xz, mount, sync, cksum, the
//    flash tool, ...). What remains is the updater's own cost, which must
//    be at most 5% of the run.
//
// Exit status 0 when every figure meets its requirement, 1 when one misses,
// 2 when the bench itself could not run.
#include "sim/appliance/appliance.h"
#include "sim/cli/cli_watched_run.h"
#include "sim/host/command.h"
#include "sim/host/host_files.h"
#include "sim/package/package_builder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace applsim;

namespace {

constexpr const char* kPackageDir = "/volume1/upd@te";
constexpr uint64_t kExtractedBytes = 256ull << 20;
// The system partition must hold the extracted archive plus its margin.
constexpr uint64_t kSystemPartitionKib = 320 * 1024;
constexpr double kMostRatio = 1.03;
constexpr uint64_t kMostBinaryBytes = 1536 * 1024;
constexpr unsigned long kMostPeakKib = 2048;
constexpr int kRunTimeoutMs = 300000;
constexpr double kMostOwnShare = 0.05;
// The updater's pause before each verification and after a BIOS flash.
constexpr double kSettleMs = 5000;
// The flash tool of the sample board on a 64-bit kernel; the board's BIOS is
// made one version older than the package's image, so that it is flashed.
constexpr const char* kAmiTool = "afulnx_26_64";
constexpr const char* kOlderBios = "205";
// The real tools the updater runs, wrapped so that their calls carry times.
// The shell is among them: every command line the updater hands to a shell
// counts from the shell's start, and the calls inside it fall within it.
const char* const kTimedTools[] = {
    "/bin/sh", "/bin/cp", "/bin/rm", "/bin/mv", "/bin/mkdir", "/bin/grep", "/usr/bin/xz",
    "/bin/mount", "/bin/umount", "/bin/sync", "/bin/echo",
};

const char* const kStagedNames[] = {
    "VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradePackages", "VexaUpgradeIndexdb.tgz",
    "VexaUpgradeVexahdpackImg.tgz", "x.tar",
};

PackageSpec bench_package()
{
    PackageSpec pkg;
    pkg.files["noflashupdate"] = PackageFile::with("");
    pkg.hda1_extracted_size = kExtractedBytes;
    return pkg;
}

// Puts the volume and the package back as they were before a run: nothing
// staged, every package archive in its place.
bool restore(Appliance& appliance, const PackageSpec& pkg)
{
    for (const char* name : kStagedNames) {
        std::string path = appliance.host_path(std::string("/volume1/") + name);
        if (path_exists(path) && !remove_tree(path)) {
            fprintf(stderr, "updater-bench: cannot remove %s\n", path.c_str());
            return false;
        }
    }
    std::string error;
    if (!write_package(appliance.host_path(kPackageDir), pkg, &error)) {
        fprintf(stderr, "updater-bench: cannot write the package: %s\n", error.c_str());
        return false;
    }
    return true;
}

// The kernel whose answers the runs of the first figure get; this machine's
// when unset.
std::optional<KernelVersion> g_kernel;

RunRequest update_request()
{
    // -x: extract whatever the free space of the host disk under /volume1.
    RunRequest request = updater_request(kPackageDir, {"-x"});
    request.older_kernel = g_kernel;
    request.timeout_ms = kRunTimeoutMs;
    request.cancel = &g_cli_cancel;
    return request;
}

RunRequest xz_request()
{
    RunRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", std::string("/usr/bin/xz -cd ") + kPackageDir + "/hda1.tgz > /volume1/x.tar"};
    // The same filter as the update run, though no shipped program runs here.
    request.older_kernel = g_kernel;
    request.timeout_ms = kRunTimeoutMs;
    request.cancel = &g_cli_cancel;
    return request;
}

// One timed run; a negative time when it failed.
double timed_run(Appliance& appliance, const PackageSpec& pkg, const RunRequest& request, const char* what)
{
    if (!restore(appliance, pkg)) {
        return -1;
    }
    RunResult r = appliance.run(request);
    if (!r.exited(0)) {
        fprintf(stderr, "updater-bench: the %s failed:\n%s", what, r.describe().c_str());
        return -1;
    }
    return r.run_ms;
}

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

std::string list(const std::vector<double>& samples)
{
    std::string text;
    for (double ms : samples) {
        char item[32];
        snprintf(item, sizeof item, "%s%.0f", text.empty() ? "" : " ", ms);
        text += item;
    }
    return text;
}

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

struct Variant {
    const char* what;
    const PackageSpec* pkg;
    bool update;  // the update run; false: xz -cd alone
    std::vector<double> ms;
};

// Wall times side by side. False when a run failed.
bool measure_times(Appliance& appliance, const PackageSpec& big, const PackageSpec& small, int repetitions,
                   bool* met)
{
    Variant variants[] = {
        {"update run, 256 MiB", &big, true, {}},
        {"xz -cd, 256 MiB", &big, false, {}},
        {"update run, 1 MiB", &small, true, {}},
        {"xz -cd, 1 MiB", &small, false, {}},
    };
    constexpr int kVariants = 4;
    // One of each first, not counted: the archives and the programs in the
    // page cache for all alike.
    for (Variant& v : variants) {
        if (timed_run(appliance, *v.pkg, v.update ? update_request() : xz_request(), v.what) < 0) {
            return false;
        }
    }
    for (int i = 0; i < repetitions && !g_cli_cancel; ++i) {
        // In turns, starting with another one each time, so that drift of the
        // machine falls on all alike.
        for (int k = 0; k < kVariants; ++k) {
            Variant& v = variants[(i + k) % kVariants];
            double ms = timed_run(appliance, *v.pkg, v.update ? update_request() : xz_request(), v.what);
            if (ms < 0) {
                return false;
            }
            v.ms.push_back(ms);
        }
    }
    if (variants[0].ms.empty()) {
        return false;
    }
    double update = median(variants[0].ms);
    double xz = median(variants[1].ms);
    double update_small = median(variants[2].ms);
    double xz_small = median(variants[3].ms);
    double ratio = update / xz;
    *met = ratio <= kMostRatio;
    printf("%s hda1.tgz extracting to 256 MiB%s: medians of %zu runs each, taken in turns (all runs in ms)\n",
           g_kernel ? "1b." : "1.", g_kernel ? (", with " + g_kernel->text() + "'s answers").c_str() : "",
           variants[0].ms.size());
    printf("   whole update run (updater -x)        %8.1f ms   (%s)\n", update, list(variants[0].ms).c_str());
    printf("   xz -cd hda1.tgz > /volume1/x.tar     %8.1f ms   (%s)\n", xz, list(variants[1].ms).c_str());
    printf("   ratio %.3f   requirement: at most %.2f   %s\n", ratio, kMostRatio, verdict(*met));
    // The run's own steps (start, analysis, package moves, migration image
    // backup, markers) cost the same whatever the archive; the difference
    // between the two archive sizes is what the extraction costs inside the
    // run, to be set against what it costs xz alone.
    printf("   the same with hda1.tgz extracting to 1 MiB:\n");
    printf("   whole update run (updater -x)        %8.1f ms   (%s)\n", update_small, list(variants[2].ms).c_str());
    printf("   xz -cd hda1.tgz > /volume1/x.tar     %8.1f ms   (%s)\n", xz_small, list(variants[3].ms).c_str());
    printf("   extraction of the extra 255 MiB: inside the run %.1f ms, xz alone %.1f ms, ratio %.3f\n",
           update - update_small, xz - xz_small, (update - update_small) / (xz - xz_small));
    return true;
}

// The size of the updater once stripped (the release build already strips
// it; a copy is stripped again so that any build measures the same thing).
bool measure_size(bool* met)
{
    char dir_template[] = "/var/tmp/updater-bench.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        perror("updater-bench: mkdtemp");
        return false;
    }
    std::string dir = dir_template;
    std::string stripped = dir + "/updater";
    CommandResult strip = run_command({"strip", "-o", stripped, updater_binary()});
    struct stat st {};
    bool ok = strip.ok() && stat(stripped.c_str(), &st) == 0;
    remove_tree(dir);
    if (!ok) {
        fprintf(stderr, "updater-bench: cannot strip %s: %s\n", updater_binary().c_str(), strip.describe().c_str());
        return false;
    }
    uint64_t bytes = static_cast<uint64_t>(st.st_size);
    *met = bytes <= kMostBinaryBytes;
    printf("2. stripped static updater   %llu bytes (%.2f MiB)   requirement: at most 1.5 MiB   %s\n",
           static_cast<unsigned long long>(bytes), static_cast<double>(bytes) / (1 << 20), verdict(*met));
    return true;
}

bool measure_memory(Appliance& appliance, const PackageSpec& pkg, bool* met)
{
    const char* outfile = "/tmp/updater.peak";
    if (!restore(appliance, pkg)) {
        return false;
    }
    RunResult r = appliance.run(with_peak_memory(update_request(), outfile));
    unsigned long kib = 0;
    std::string peak = appliance.read_file(outfile).value_or("");
    if (!r.exited(0) || sscanf(peak.c_str(), "VmHWM: %lu kB", &kib) != 1) {
        fprintf(stderr, "updater-bench: the measured run failed (%s):\n%s", peak.c_str(), r.describe().c_str());
        return false;
    }
    *met = kib <= kMostPeakKib;
    printf("3. updater's own peak resident memory in the run   %lu kB   requirement: at most 2048 kB   %s\n", kib,
           verdict(*met));
    return true;
}

// One complete update with the boot media, taken apart.
struct BootMediaRun {
    double wall_ms = 0;
    int verification_pauses = 0;
    int bios_pauses = 0;
    double commands_ms = 0;  // the union of the timed calls
    size_t untimed_calls = 0;
    std::map<std::string, std::pair<int, double>> per_tool;  // tool -> calls, sum of their own times

    double pauses_ms() const { return (verification_pauses + bios_pauses) * kSettleMs; }
    double own_ms() const { return wall_ms - pauses_ms() - commands_ms; }
    double own_share() const { return own_ms() / wall_ms; }
};

size_t count_logged(const RunResult& r, const char* text)
{
    return r.syslog_matching(text).size();
}

// The measure of the union of the calls' intervals: a shell's call and the
// commands it runs count once.
double union_ms(std::vector<std::pair<int64_t, int64_t>> intervals)
{
    std::sort(intervals.begin(), intervals.end());
    int64_t total = 0;
    int64_t covered_to = INT64_MIN;
    for (const auto& [start, end] : intervals) {
        if (end <= covered_to) {
            continue;
        }
        total += end - std::max(start, covered_to);
        covered_to = end;
    }
    return static_cast<double>(total) / 1e6;
}

BootMediaRun take_apart(const RunResult& r)
{
    BootMediaRun run;
    run.wall_ms = r.run_ms;
    // A verification that fails says so once; the boot media stage finishes
    // only after one that passed. A BIOS flash that worked says so once.
    run.verification_pauses = static_cast<int>(count_logged(r, "fail to copy checksum file.") +
                                               count_logged(r, "==== Finish flash update ===="));
    run.bios_pauses = static_cast<int>(count_logged(r, "BIOS upgrade finished!"));
    std::vector<std::pair<int64_t, int64_t>> intervals;
    for (const auto& [tool, calls] : r.calls) {
        for (const StandinCall& call : calls) {
            if (!call.start_ns || !call.end_ns) {
                ++run.untimed_calls;
                continue;
            }
            intervals.emplace_back(*call.start_ns, *call.end_ns);
            auto& entry = run.per_tool[tool];
            ++entry.first;
            entry.second += static_cast<double>(*call.end_ns - *call.start_ns) / 1e6;
        }
    }
    run.commands_ms = union_ms(intervals);
    return run;
}

bool boot_media_run(const ApplianceProfile& profile, const PackageSpec& pkg, BootMediaRun* out)
{
    std::string error;
    std::unique_ptr<Appliance> appliance = Appliance::create(profile, &error);
    StandinBehaviour older_bios;
    older_bios.extra = {{"old_version", kOlderBios}};
    if (appliance == nullptr || !appliance->configure(kAmiTool, older_bios) ||
        !write_package(appliance->host_path(kPackageDir), pkg, &error)) {
        fprintf(stderr, "updater-bench: cannot build the appliance for the boot media run: %s\n", error.c_str());
        return false;
    }
    RunResult r = appliance->run(update_request());
    if (!r.exited(0)) {
        fprintf(stderr, "updater-bench: the boot media run failed:\n%s", r.describe().c_str());
        return false;
    }
    *out = take_apart(r);
    if (out->verification_pauses < 1 || out->bios_pauses < 1) {
        fprintf(stderr, "updater-bench: the boot media run did not verify and flash (%d, %d pauses):\n%s",
                out->verification_pauses, out->bios_pauses, r.describe().c_str());
        return false;
    }
    return true;
}

bool measure_boot_media(const std::string& archive, int repetitions, bool* met)
{
    ApplianceProfile profile = sample_profile();
    profile.disks = {sample_system_partition(profile, kSystemPartitionKib)};
    profile.wrapped_tools.assign(std::begin(kTimedTools), std::end(kTimedTools));
    PackageSpec pkg;
    pkg.files["hda1.tgz"] = PackageFile::copy_of(archive);
    pkg.version.extractsize = std::to_string(kExtractedBytes / 1024);
    std::vector<BootMediaRun> runs;
    for (int i = 0; i < repetitions && !g_cli_cancel; ++i) {
        BootMediaRun run;
        if (!boot_media_run(profile, pkg, &run)) {
            return false;
        }
        runs.push_back(run);
    }
    if (runs.empty()) {
        return false;
    }
    printf("4. complete update with the boot media (boot partition, factory partition, BIOS flash) and\n"
           "   hda1.tgz extracting to 256 MiB, each run in a fresh appliance (ms)\n");
    printf("   %-4s %10s %16s %10s %12s %7s\n", "run", "wall", "pauses", "commands", "the rest", "share");
    for (size_t i = 0; i < runs.size(); ++i) {
        const BootMediaRun& run = runs[i];
        char pauses[32];
        snprintf(pauses, sizeof pauses, "%.0f (%d+%d)", run.pauses_ms(), run.verification_pauses, run.bios_pauses);
        printf("   %-4zu %10.1f %16s %10.1f %12.1f %6.2f%%%s\n", i + 1, run.wall_ms, pauses, run.commands_ms,
               run.own_ms(), run.own_share() * 100,
               run.untimed_calls != 0 ? ("   (" + std::to_string(run.untimed_calls) + " calls without times)").c_str()
                                      : "");
    }
    printf("   pauses: 5 s before each verification + 5 s after each BIOS flash (counts in brackets);\n"
           "   commands: the time covered by the external commands' calls (overlaps counted once);\n"
           "   the rest: the wall time less both, the updater's own work\n");
    // The run with the median share stands for all; its commands by tool.
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return runs[a].own_share() < runs[b].own_share(); });
    const BootMediaRun& middle = runs[order[order.size() / 2]];
    *met = middle.own_share() <= kMostOwnShare;
    printf("   median: the rest %.1f ms of %.1f ms = %.2f%% of the run   requirement: at most 5%% of the run   %s\n",
           middle.own_ms(), middle.wall_ms, middle.own_share() * 100, verdict(*met));
    std::vector<std::pair<double, std::string>> tools;
    for (const auto& [tool, entry] : middle.per_tool) {
        tools.emplace_back(entry.second, tool);
    }
    std::sort(tools.rbegin(), tools.rend());
    printf("   in that run, each tool's calls, ms in all / calls (a shell's time includes the commands it ran):");
    size_t column = 100;
    for (const auto& [ms, tool] : tools) {
        char item[96];
        int n = snprintf(item, sizeof item, "  %s %.1f/%d", tool.c_str(), ms, middle.per_tool.at(tool).first);
        if (column + static_cast<size_t>(n) > 96) {
            printf("\n  ");
            column = 2;
        }
        printf("%s", item);
        column += static_cast<size_t>(n);
    }
    printf("\n");
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int repetitions = argc > 1 ? atoi(argv[1]) : 5;
    if (argc > 2 || repetitions <= 0) {
        fprintf(stderr, "usage: updater-bench [REPETITIONS]\n");
        return 2;
    }
    install_cancel_handlers();
    ApplianceProfile profile = sample_profile();
    profile.disks = {sample_system_partition(profile, kSystemPartitionKib)};
    std::string error;
    std::unique_ptr<Appliance> appliance = Appliance::create(profile, &error);
    if (appliance == nullptr) {
        fprintf(stderr, "updater-bench: cannot build the appliance: %s\n", error.c_str());
        return 2;
    }
    const std::string archive = appliance->scratch_dir() + "/realistic-hda1.tgz";
    printf("compressing 256 MiB of this machine's /usr as the root file system archive...\n");
    // Zeros would decompress several times faster than a root file system
    // and make the run's fixed cost look far larger than on a real package.
    if (!write_program_files_archive(archive, kExtractedBytes)) {
        fprintf(stderr, "updater-bench: cannot make the archive %s\n", archive.c_str());
        return 2;
    }
    PackageSpec pkg = bench_package();
    pkg.files["hda1.tgz"] = PackageFile::copy_of(archive);
    pkg.version.extractsize = std::to_string(kExtractedBytes / 1024);
    PackageSpec small = bench_package();
    small.hda1_extracted_size = 1u << 20;
    bool times_met = false, old_kernel_times_met = false, size_met = false, memory_met = false,
         boot_media_met = false;
    // The same figure with an older kernel's answers: without pidfd (before
    // 5.3, so on every kernel the appliances run) the end of the extraction
    // must be noticed as soon.
    const bool times_measured = measure_times(*appliance, pkg, small, repetitions, &times_met);
    g_kernel = KernelVersion {3, 10, 35};
    const bool old_kernel_times_measured =
        times_measured && measure_times(*appliance, pkg, small, repetitions, &old_kernel_times_met);
    g_kernel.reset();
    if (!old_kernel_times_measured || !measure_size(&size_met) ||
        !measure_memory(*appliance, pkg, &memory_met) || !measure_boot_media(archive, repetitions, &boot_media_met)) {
        return 2;
    }
    return times_met && old_kernel_times_met && size_met && memory_met && boot_media_met ? 0 : 1;
}
