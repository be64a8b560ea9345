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
// 2. The size of the stripped static updater.
// 3. The updater's own peak resident memory during such a run (its children,
//    the shells and xz, not counted).
//
// Exit status 0 when every figure meets its requirement, 1 when one misses,
// 2 when the bench itself could not run.
#include "sim/appliance.h"
#include "sim/cli_watched_run.h"
#include "sim/command.h"
#include "sim/host_files.h"
#include "sim/package_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

RunRequest update_request()
{
    // -x: extract whatever the free space of the host disk under /volume1.
    RunRequest request = updater_request(kPackageDir, {"-x"});
    request.timeout_ms = kRunTimeoutMs;
    request.cancel = &g_cli_cancel;
    return request;
}

RunRequest xz_request()
{
    RunRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", std::string("/usr/bin/xz -cd ") + kPackageDir + "/hda1.tgz > /volume1/x.tar"};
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
    printf("1. hda1.tgz extracting to 256 MiB: medians of %zu runs each, taken in turns (all runs in ms)\n",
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
    bool times_met = false, size_met = false, memory_met = false;
    if (!measure_times(*appliance, pkg, small, repetitions, &times_met) || !measure_size(&size_met) ||
        !measure_memory(*appliance, pkg, &memory_met)) {
        return 2;
    }
    return times_met && size_met && memory_met ? 0 : 1;
}
