/*
 * Carries out the appliance-sim commands demo, run, check, bench and sweep, and prints the usage
 * text and option errors. run and check share the appliance options: take_profile_option fills a
 * ProfileOptions one argument at a time, and finish_profile then derives the factory partition,
 * the system disk and the volume size from all of them. demo, run and bench build an Appliance,
 * put a package or program into it, run a RunRequest and print what the run did; their loops stop
 * early once g_cli_cancel is set after install_cancel_handlers. Usage errors give exit status 2;
 * run gives 125 when the run itself could not be made, else the updater's own status.
 */
#include "sim/cli/cli_commands.h"
#include "sim/cli/number_list.h"

#include "sim/appliance/appliance.h"
#include "sim/cli/cli_watched_run.h"
#include "sim/host/host_files.h"
#include "sim/appliance/host_sweep.h"
#include "sim/package/package_builder.h"
#include "sim/package/package_check.h"
#include "sim/appliance/scratch_area.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/statvfs.h>

namespace applsim {

void print_usage(FILE* out)
{
    fprintf(out,
            "usage: appliance-sim COMMAND [OPTIONS]\n"
            "\n"
            "  demo                 build a sample appliance and package, run a complete update\n"
            "                       (boot media included) with a live progress bar, then one\n"
            "                       whose boot partition never verifies, then the refusal paths\n"
            "  run --package DIR [OPTIONS] [-- UPDATER-OPTIONS]\n"
            "                       run the updater on a package directory made elsewhere\n"
            "  check --package DIR [OPTIONS]\n"
            "                       read a package directory without running it: a table of\n"
            "                       what the updater would judge on the appliance the options\n"
            "                       describe; exit status 1 when it would refuse the package\n"
            "                       or fail with it\n"
            "  bench [ROUNDS]       measure building, running in and tearing down appliances\n"
            "  sweep                remove scratch areas and loop devices of crashed runs\n"
            "  interruptions [--out FILE] [--jobs N] [--points LIST] [--list]\n"
            "                       kill a complete update at each command it starts and a\n"
            "                       rolled-back one at its removal of the backup folder (LIST:\n"
            "                       command numbers of either, \"3,7,10-12\"), run it again,\n"
            "                       and write the table into FILE\n"
            "                       between its marker lines (default: standard output);\n"
            "                       --list only lists the commands\n"
            "  powercuts [--out FILE] [--jobs N] [--states LIST] [--model M] [--second-cuts N] [--real-sizes]\n"
            "            [--recordings N [--per-command K]] [--list]\n"
            "                       record a complete update's writes to the boot media, rebuild\n"
            "                       the partitions as a power cut at each write leaves them (LIST:\n"
            "                       state numbers), check and run them again, and write the table\n"
            "                       into FILE between its marker lines; --list only lists the states;\n"
            "                       M (a disk model; all four by default): ordered (no cache),\n"
            "                       volatile-cache (the appliances from 2.6.33: only a device\n"
            "                       node's fsync flushes), no-flush (2.6.32: nothing flushes),\n"
            "                       this-machine (every flush of the recording orders);\n"
            "                       also writes FILE's figure beside it (FILE less .md, .svg);\n"
            "                       --second-cuts N: instead, N evenly spaced states of each model\n"
            "                       cut again N times during their repairing run, and made to\n"
            "                       fail that run once, written between their own marker lines;\n"
            "                       --real-sizes: the update at a real appliance's sizes (images\n"
            "                       of MiB, 4 KiB blocks; all but this-machine by default),\n"
            "                       large intervals sampled at a few places, between its own\n"
            "                       marker lines;\n"
            "                       --recordings N: instead, N fresh recordings side by side\n"
            "                       (ordered and volatile-cache by default): every state gets\n"
            "                       e2fsck -p alone, every state it gives up on and K (10) of\n"
            "                       each command's others are judged, between their own markers\n"
            "\n"
            "run and check options (the appliance):\n"
            "  --install-env        installation environment (no /initrd)\n"
            "  --unique TEXT        model identifier of the appliance\n"
            "  --system-version M.N.BUILD   version of the running system\n"
            "  --board NAME         DMI product name (\"Tavrenk\": the maker's own board)\n"
            "  --hw-version TEXT    content of vexa_hw_version\n"
            "  --grub-version N     GRUB_VER on the factory partition (\"\": none)\n"
            "  --efi                factory partition in the EFI layout\n"
            "  --volume-kib N       /volume1 as an image of N KiB instead of a bound directory\n"
            "  --free-kib N         leave exactly N KiB available on /volume1 (with --volume-kib)\n"
            "  --python             /var/packages/Python exists\n"
            "\n"
            "run options:\n"
            "  --updater PATH       program file to run (default: this build's updater, put\n"
            "                       in the package as \"updater\"); \"package\" keeps the package's\n"
            "  --timeout SECONDS    stop the run after this long (default 600)\n"
            "  --keep               keep the scratch area for a look afterwards\n");
}

// Arguments after "--" belong to the updater, so a "-h" there does not ask appliance-sim for help.
bool asks_for_help(const std::vector<std::string>& args)
{
    for (const std::string& arg : args) {
        if (arg == "--") {
            return false;
        }
        if (arg == "-h" || arg == "--help") {
            return true;
        }
    }
    return false;
}

// Returns 2, which the commands pass on as their exit status.
int usage_error(const std::string& message)
{
    fprintf(stderr, "appliance-sim: %s\n", message.c_str());
    print_usage(stderr);
    return 2;
}

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string value_or(const KeyValues& kv, const std::string& key)
{
    // "?" stands in for a missing key so that the description line stays readable.
    return kv_get(kv, key).value_or("?");
}

void describe_profile(FILE* out, const ApplianceProfile& p)
{
    // The DMI name is cut at its first newline, since --board stores it with a trailing "\n".
    fprintf(out, "appliance: model %s, VXM %s.%s build %s, board %s, %s\n", value_or(p.vexainfo, "unique").c_str(),
            value_or(p.system_version, "majorversion").c_str(), value_or(p.system_version, "minorversion").c_str(),
            value_or(p.system_version, "buildnumber").c_str(),
            p.product_name ? p.product_name->substr(0, p.product_name->find('\n')).c_str() : "(no DMI name)",
            p.initrd ? "running system" : "installation environment");
    for (const VolumeSpec& volume : p.volumes) {
        // image_kib 0 means the volume is a directory bound from the host.
        if (volume.image_kib > 0) {
            fprintf(out, "           %s: ext4 image of %llu KiB\n", volume.path.c_str(),
                    static_cast<unsigned long long>(volume.image_kib));
        } else {
            fprintf(out, "           %s: directory on the host's disk\n", volume.path.c_str());
        }
    }
}

void describe_appliance(FILE* out, const Appliance& appliance)
{
    describe_profile(out, appliance.profile());
    fprintf(out, "           scratch area %s\n", appliance.scratch_dir().c_str());
}

void describe_package(FILE* out, const PackageSpec& pkg)
{
    const PackageVersion& v = pkg.version;
    // An archive given as a file announces its size in VERSION.
    std::string extracted_kib = std::to_string(pkg.hda1_extracted_size / 1024);
    // The size shown is the archive's extracted size in KiB, except when hda1.tgz is given as a
    // file and VERSION names a definite extractsize other than kAutoSize; then that text is shown
    // as it stands.
    if (pkg.files.count("hda1.tgz") != 0 && v.extractsize && *v.extractsize != kAutoSize) {
        extracted_kib = *v.extractsize;
    }
    fprintf(out, "package:   model %s, VXM %s.%s build %s, root file system archive of %s KiB\n",
            v.unique.value_or("?").c_str(), v.majorversion.value_or("?").c_str(),
            v.minorversion.value_or("?").c_str(), v.buildnumber.value_or("?").c_str(), extracted_kib.c_str());
}

std::unique_ptr<Appliance> make_appliance(const ApplianceProfile& profile)
{
    std::string error;
    std::unique_ptr<Appliance> appliance = Appliance::create(profile, &error);
    // The reason is printed here, so callers only need to check for null.
    if (appliance == nullptr) {
        fprintf(stderr, "appliance-sim: cannot build the appliance: %s\n", error.c_str());
    }
    return appliance;
}

// `syslog_tail`: see print_summary.
void run_and_report(Appliance& appliance, const RunRequest& request, size_t syslog_tail = 0)
{
    // The listing is taken before the run so that print_volume_changes can compare it with the one
    // after.
    std::map<std::string, std::string> volume_before = volume_listing(appliance, "/volume1");
    WatchedRun watched = run_watched(appliance, request, stdout, true);
    printf("\n");
    print_summary(stdout, appliance, watched.result, watched.stages, watched.before, syslog_tail);
    print_volume_changes(stdout, "/volume1", volume_before, volume_listing(appliance, "/volume1"));
}

struct RefusalCase {
    const char* title;
    const char* expected;
    std::function<void(ApplianceProfile*, PackageSpec*, std::vector<std::string>*)> change;
};

void show_refusal_paths()
{
    // Each case edits a fresh sample profile, a default package or the updater's arguments;
    // `expected` is the exit status the case is meant to give, printed beside the actual one.
    const std::vector<RefusalCase> cases = {
        {"package for another model", "12",
         [](ApplianceProfile*, PackageSpec* pkg, std::vector<std::string>*) {
             pkg->version.unique = "vexacorp_x86_vs9000";
         }},
        {"package not newer than the system", "10",
         [](ApplianceProfile* profile, PackageSpec* pkg, std::vector<std::string>*) {
             pkg->version.buildnumber = kv_get(profile->system_version, "buildnumber");
         }},
        {"system older than VXM 5.0", "20",
         [](ApplianceProfile* profile, PackageSpec*, std::vector<std::string>*) {
             kv_set(&profile->system_version, "majorversion", "4");
             kv_set(&profile->system_version, "minorversion", "3");
         }},
        {"package without VERSION", "7",
         [](ApplianceProfile*, PackageSpec* pkg, std::vector<std::string>*) {
             pkg->files["VERSION"] = PackageFile::absent();
         }},
        {"unknown option -c", "255",
         [](ApplianceProfile*, PackageSpec*, std::vector<std::string>* args) { args->push_back("-c"); }},
        {"usage (-h)", "0",
         [](ApplianceProfile*, PackageSpec*, std::vector<std::string>* args) { args->push_back("-h"); }},
    };
    printf("\nrefusal paths (each in a fresh appliance):\n");
    printf("  %-36s %-9s %-6s %-10s %s\n", "case", "expected", "exit", "progress", "message");
    for (const RefusalCase& c : cases) {
        ApplianceProfile profile = sample_profile();
        PackageSpec pkg;
        std::vector<std::string> args;
        c.change(&profile, &pkg, &args);
        std::unique_ptr<Appliance> appliance = make_appliance(profile);
        std::string error;
        // A package write that fails leaves its reason in `error`; a failed build leaves it empty,
        // since make_appliance already printed why.
        if (appliance == nullptr || !write_package(appliance->host_path(kPackageDir), pkg, &error)) {
            printf("  %-36s cannot be set up: %s\n", c.title, error.c_str());
            continue;
        }
        RunRequest request = updater_request(kPackageDir, args);
        request.timeout_ms = 120000;
        request.cancel = &g_cli_cancel;
        RunResult r = appliance->run(request);
        // "-" when the updater did not start, ran out of time, or has a negative exit code.
        std::string exit = r.started && !r.timed_out && r.exit_code >= 0 ? std::to_string(r.exit_code) : "-";
        std::string progress = "(none)";
        if (r.progress) {
            std::optional<ProgressRecord> record = parse_progress_record(*r.progress);
            progress = record ? record->text() : "unreadable";
        }
        std::string message = r.message.value_or("");
        // Only the text between the first and last double quote is shown: a message of `updater:
        // "no VERSION"` shows no VERSION; with a single quote the length wraps around and
        // everything after the quote is kept.
        size_t quote = message.find('"');
        if (quote != std::string::npos) {
            message = message.substr(quote + 1, message.rfind('"') - quote - 1);
        }
        printf("  %-36s %-9s %-6s %-10s %s\n", c.title, c.expected, exit.c_str(), progress.c_str(),
               message.c_str());
        // Cancelling is checked after each case, so no further appliance is built once it is asked
        // for.
        if (g_cli_cancel) {
            break;
        }
    }
}

}  // namespace

namespace {

// The flash tool of the sample board (not the maker's own) on a 64-bit kernel.
constexpr const char* kDemoAmiTool = "afulnx_26_64";
constexpr const char* kDemoOldBios = "205";

// Gives the package's checksum line of `name` another checksum, so that every
// verification of the partition the file is copied to fails while the file
// itself is intact.
bool falsify_checksum(const std::string& package_dir, const std::string& name, std::string* error)
{
    // Each line reads "checksum size name"; the line naming the file gets its checksum plus one
    // modulo 2^32 and keeps the rest from its first space: "4000000000 1234 zImage" becomes
    // "4000000001 1234 zImage", and 4294967295 becomes 0.
    const std::string path = path_join(package_dir, "checksum.vexa");
    std::optional<std::string> list = read_file(path);
    if (!list) {
        *error = errno_text(path);
        return false;
    }
    std::string out;
    bool changed = false;
    size_t pos = 0;
    while (pos < list->size()) {
        size_t end = list->find('\n', pos);
        std::string line = list->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? list->size() : end + 1;
        unsigned long long checksum = 0;
        char listed[256] = {};
        if (sscanf(line.c_str(), "%llu %*u %255s", &checksum, listed) == 2 && listed == name) {
            line = std::to_string((checksum + 1) & 0xffffffffull) + line.substr(line.find(' '));
            changed = true;
        }
        // Every line is written back with a newline, the last one included.
        out += line + "\n";
    }
    // False when no line names the file, so the demonstration does not run with a package that
    // would verify.
    if (!changed) {
        *error = "no line for " + name + " in " + path;
        return false;
    }
    if (!write_file(path, out)) {
        *error = errno_text(path);
        return false;
    }
    return true;
}

// Builds the appliance and writes the package into it; null after saying why.
std::unique_ptr<Appliance> appliance_with_package(const ApplianceProfile& profile, const PackageSpec& pkg)
{
    std::unique_ptr<Appliance> appliance = make_appliance(profile);
    std::string error;
    // A null appliance was already explained by make_appliance.
    if (appliance != nullptr && !write_package(appliance->host_path(kPackageDir), pkg, &error)) {
        fprintf(stderr, "appliance-sim: cannot write the package: %s\n", error.c_str());
        return nullptr;
    }
    return appliance;
}

// The sample appliance with a system partition that has room for the
// demonstration's root file system.
ApplianceProfile demo_profile()
{
    ApplianceProfile profile = sample_profile();
    for (DiskSpec& disk : profile.disks) {
        // 1u << 20 KiB makes each disk 1 GiB, room for the 128 MiB archive once extracted.
        disk.size_kib = 1u << 20;
    }
    return profile;
}

bool show_complete_update()
{
    printf("1. a complete update: analysis, boot media (boot partition, factory partition, BIOS),\n"
           "   staging of the root file system, ready for the reboot\n\n");
    auto start = Clock::now();
    ApplianceProfile profile = demo_profile();
    std::unique_ptr<Appliance> appliance = make_appliance(profile);
    if (appliance == nullptr) {
        return false;
    }
    // The board's BIOS is one version older than the package's image, so the
    // AMI flash tool (this board's) flashes it.
    StandinBehaviour old_bios;
    old_bios.extra = {{"old_version", kDemoOldBios}};
    if (!appliance->configure(kDemoAmiTool, old_bios)) {
        return false;
    }
    // The package carries boot images, the factory partition's loader and a
    // BIOS image, and a root-filesystem archive of real program files, large
    // enough for the extraction to be watched.
    constexpr uint64_t kArchiveBytes = 128ull << 20;
    const std::string archive = appliance->scratch_dir() + "/demo-hda1.tgz";
    printf("compressing 128 MiB of this machine's /usr as the root file system archive...\n");
    if (!write_program_files_archive(archive, kArchiveBytes)) {
        fprintf(stderr, "appliance-sim: cannot make the archive %s\n", archive.c_str());
        return false;
    }
    PackageSpec pkg;
    pkg.files["hda1.tgz"] = PackageFile::copy_of(archive);
    // The extracted size is given in KiB: 128 MiB is 131072 KiB.
    pkg.version.extractsize = std::to_string(kArchiveBytes / 1024);
    std::string error;
    if (!write_package(appliance->host_path(kPackageDir), pkg, &error)) {
        fprintf(stderr, "appliance-sim: cannot write the package: %s\n", error.c_str());
        return false;
    }
    describe_appliance(stdout, *appliance);
    printf("           BIOS ROM ID %s\n", kDemoOldBios);
    describe_package(stdout, pkg);
    printf("           BIOS image ROM ID %lld\n", pkg.bios_rom_id);
    printf("built in %.0f ms\n\n", ms_since(start));
    printf("running /volume1/upd@te/updater the way the user interface starts it\n"
           "(it waits 5 s before verifying the boot partition and 5 s after flashing the BIOS):\n");
    RunRequest request = updater_request();
    request.timeout_ms = 600000;
    run_and_report(*appliance, request);
    std::string installed = appliance->read_file("/.sim/state/bios.installed").value_or(kDemoOldBios);
    installed = installed.substr(0, installed.find('\n'));
    printf("BIOS: ROM ID %s%s\n", installed.c_str(), installed == kDemoOldBios ? " (not flashed)" : " (flashed)");
    return true;
}

bool show_failed_verification()
{
    printf("\n2. an update whose boot partition never verifies: the package's checksum line for\n"
           "   \"zImage\" is wrong, so each of the five verifications fails (5 s pause before\n"
           "   each, about 25 s), and the old boot images are put back\n\n");
    PackageSpec pkg;
    std::unique_ptr<Appliance> appliance = appliance_with_package(demo_profile(), pkg);
    if (appliance == nullptr) {
        return false;
    }
    std::string error;
    // The package is written first and its checksum.vexa then rewritten on the host's side of the
    // appliance.
    if (!falsify_checksum(appliance->host_path(kPackageDir), "zImage", &error)) {
        fprintf(stderr, "appliance-sim: %s\n", error.c_str());
        return false;
    }
    describe_package(stdout, pkg);
    printf("running the updater:\n");
    RunRequest request = updater_request();
    request.timeout_ms = 600000;
    // Five verifications and a rollback make a long syslog; its end tells
    // how the run failed.
    constexpr size_t kFailedRunSyslogTail = 20;
    run_and_report(*appliance, request, kFailedRunSyslogTail);
    return true;
}

}  // namespace

int command_demo(const std::vector<std::string>& args)
{
    if (!args.empty()) {
        return usage_error("demo takes no options");
    }
    install_cancel_handlers();
    printf("appliance-sim demo: updates of a simulated VXM appliance\n\n");
    if (!show_complete_update()) {
        return 1;
    }
    // Each later part is skipped once cancelling was asked for, and the demo then exits with 130.
    if (!g_cli_cancel && !show_failed_verification()) {
        return 1;
    }
    if (!g_cli_cancel) {
        show_refusal_paths();
    }
    return g_cli_cancel ? 130 : 0;
}

namespace {

// The appliance that `run` builds and `check` judges against.
struct ProfileOptions {
    // The appliance options start from the sample profile, but with GRUB_VER "1" and the GRUB
    // layout, since finish_profile rebuilds the factory partition from these fields.
    ApplianceProfile profile = sample_profile();
    std::string grub_version = "1";
    bool efi = false;
    uint64_t volume_kib = 0;
    std::optional<uint64_t> free_kib;
};

enum class OptionRead { taken, not_mine, bad };

bool split_version(const std::string& text, ApplianceProfile* profile)
{
    unsigned major = 0, minor = 0, build = 0;
    if (sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &build) != 3) {
        return false;
    }
    kv_set(&profile->system_version, "majorversion", std::to_string(major));
    kv_set(&profile->system_version, "minorversion", std::to_string(minor));
    kv_set(&profile->system_version, "buildnumber", std::to_string(build));
    return true;
}

// Takes args[i], and its value after it, when it is an appliance option.
OptionRead take_profile_option(const std::vector<std::string>& args, size_t& i, ProfileOptions* o)
{
    const std::string& a = args[i];
    std::string v;
    // Takes the option's value and moves i past it; with no value left it returns false, and the
    // option then falls through to not_mine, which the caller reports as unknown or incomplete.
    auto next = [&]() {
        if (i + 1 >= args.size()) {
            return false;
        }
        v = args[++i];
        return true;
    };
    ApplianceProfile& profile = o->profile;
    if (a == "--install-env") {
        profile.initrd = false;
    } else if (a == "--unique" && next()) {
        kv_set(&profile.vexainfo, "unique", v);
    } else if (a == "--system-version" && next()) {
        if (!split_version(v, &profile)) {
            usage_error("--system-version wants MAJOR.MINOR.BUILD");
            return OptionRead::bad;
        }
    } else if (a == "--board" && next()) {
        // Stored with a trailing newline; the board "Tavrenk" also selects the EFI layout, and
        // nothing turns EFI off again.
        profile.product_name = v + "\n";
        o->efi = o->efi || v == "Tavrenk";
    } else if (a == "--hw-version" && next()) {
        profile.hw_version = v + "\n";
    } else if (a == "--grub-version" && next()) {
        o->grub_version = v;
    } else if (a == "--efi") {
        o->efi = true;
    } else if ((a == "--volume-kib" || a == "--free-kib") && next()) {
        long kib = 0;
        // Both sizes accept 0 to 999999999 KiB.
        if (!parse_count(v, 0, 999999999, &kib)) {
            usage_error(a + " takes a whole number of KiB, not " + v);
            return OptionRead::bad;
        }
        if (a == "--volume-kib") {
            o->volume_kib = static_cast<uint64_t>(kib);
        } else {
            o->free_kib = static_cast<uint64_t>(kib);
        }
    } else if (a == "--python") {
        profile.python_package = true;
    } else {
        return OptionRead::not_mine;
    }
    return OptionRead::taken;
}

// The partitions and the volume the options imply; false when they
// contradict each other.
bool finish_profile(ProfileOptions* o)
{
    // A free-space target needs a volume image, since a bound directory has the host disk's free
    // space.
    if (o->free_kib && o->volume_kib == 0) {
        usage_error("--free-kib needs --volume-kib");
        return false;
    }
    ApplianceProfile& profile = o->profile;
    // The partitions are derived only after every option was read, so the order of --efi, --board
    // and --grub-version does not matter; the system disk is made from the profile as it stands by
    // then.
    profile.factory = sample_factory_partition(o->efi ? FactoryLayout::Efi : FactoryLayout::Grub, o->grub_version);
    profile.disks = {sample_system_partition(profile)};
    // The first volume gets the image size; 0 keeps it bound to its directory.
    profile.volumes[0].image_kib = o->volume_kib;
    return true;
}

int unknown_option(const std::string& option)
{
    return usage_error("unknown or incomplete option " + option);
}

}  // namespace

int command_run(const std::vector<std::string>& args)
{
    ProfileOptions options;
    std::string package;
    std::string updater = updater_binary();
    bool keep = false;
    int timeout_s = 600;
    std::vector<std::string> updater_args;
    // Each argument is first offered to take_profile_option, which may move i past a value it
    // took.
    for (size_t i = 0; i < args.size(); ++i) {
        OptionRead read = take_profile_option(args, i, &options);
        if (read == OptionRead::bad) {
            return 2;  // its reason and the usage are printed
        }
        if (read == OptionRead::taken) {
            continue;
        }
        const std::string& a = args[i];
        auto next = [&](std::string* value) {
            if (i + 1 >= args.size()) {
                return false;
            }
            *value = args[++i];
            return true;
        };
        std::string v;
        if (a == "--") {
            // Everything after "--" goes to the updater unchanged.
            updater_args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (a == "--package" && next(&v)) {
            package = v;
        } else if (a == "--updater" && next(&v)) {
            updater = v;
        } else if (a == "--timeout" && next(&v)) {
            long n = 0;
            if (!parse_count(v, 1, 86400, &n)) {
                return usage_error("--timeout takes a whole number of seconds from 1 to 86400, not " + v);
            }
            timeout_s = static_cast<int>(n);
        } else if (a == "--keep") {
            keep = true;
        } else {
            return unknown_option(a);
        }
    }
    if (package.empty() || !is_directory(package)) {
        return usage_error("run needs --package DIR with an unpacked update package");
    }
    if (!finish_profile(&options)) {
        return 2;  // its reason and the usage are printed
    }
    const ApplianceProfile& profile = options.profile;
    const std::optional<uint64_t>& free_kib = options.free_kib;
    install_cancel_handlers();
    std::unique_ptr<Appliance> appliance = make_appliance(profile);
    if (appliance == nullptr) {
        return 125;
    }
    appliance->keep_scratch(keep);
    const std::string dir = kPackageDir;
    bool copied = appliance->install_tree(package, dir);
    // "package" keeps the package's own updater; any other value is copied over it as dir/updater.
    if (copied && updater != "package") {
        copied = appliance->install_tree(updater, dir + "/updater");
    }
    if (!copied) {
        fprintf(stderr, "appliance-sim: cannot copy the package into the appliance\n");
        return 125;
    }
    describe_appliance(stdout, *appliance);
    printf("package:   %s\n\n", package.c_str());
    RunRequest request = updater_request(dir, updater_args);
    // At most 86400 s, which is 86400000 ms and fits an int.
    request.timeout_ms = timeout_s * 1000;
    if (free_kib) {
        // The run is asked to leave exactly this much available on /volume1.
        request.free_kib["/volume1"] = *free_kib;
    }
    std::map<std::string, std::string> volume_before = volume_listing(*appliance, "/volume1");
    WatchedRun watched = run_watched(*appliance, request, stdout, true);
    printf("\n");
    print_summary(stdout, *appliance, watched.result, watched.stages, watched.before);
    print_volume_changes(stdout, "/volume1", volume_before, volume_listing(*appliance, "/volume1"));
    if (keep) {
        printf("kept: %s (root/ is the appliance; the next run of appliance-sim removes it)\n",
               appliance->scratch_dir().c_str());
    }
    const RunResult& r = watched.result;
    // 125 stands for a run without an exit status of the updater's own.
    if (!r.started || r.timed_out || r.exit_code < 0) {
        return 125;
    }
    return r.exit_code;
}

int command_check(const std::vector<std::string>& args)
{
    ProfileOptions options;
    std::string package;
    for (size_t i = 0; i < args.size(); ++i) {
        OptionRead read = take_profile_option(args, i, &options);
        if (read == OptionRead::bad) {
            return 2;  // its reason and the usage are printed
        }
        if (read == OptionRead::taken) {
            continue;
        }
        // check takes only the appliance options and --package; run's options are refused here.
        if (args[i] == "--package" && i + 1 < args.size()) {
            package = args[++i];
        } else {
            return unknown_option(args[i]);
        }
    }
    if (package.empty() || !is_directory(package)) {
        return usage_error("check needs --package DIR with an unpacked update package");
    }
    if (!finish_profile(&options)) {
        return 2;  // its reason and the usage are printed
    }
    PackageCheckTarget target = package_check_target(options.profile);
    target.volume_free_kib = options.free_kib;
    // A volume bound to its directory has the free space of the host's disk
    // under the scratch areas.
    struct statvfs fs {};
    // With the volume bound to a directory, the free space is the host disk's: 1000000 available
    // blocks of 4096 bytes give 4000000 KiB.
    if (options.volume_kib == 0 && statvfs(kScratchParent, &fs) == 0) {
        target.volume_free_kib = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize / 1024;
    }
    printf("package:   %s\n", package.c_str());
    describe_profile(stdout, options.profile);
    printf("\n");
    PackageCheckReport report = check_package(package, target);
    print_package_check(stdout, report);
    return package_check_exit_status(report);
}

namespace {

struct Stats {
    std::vector<double> samples;
    void add(double ms) { samples.push_back(ms); }
    void print(const char* what) const
    {
        // Sorts a copy; the median is the element at size/2, the upper middle for an even count
        // (index 5 of 10 samples).
        std::vector<double> s = samples;
        std::sort(s.begin(), s.end());
        if (s.empty()) {
            return;
        }
        printf("  %-40s median %7.1f ms   min %7.1f   max %7.1f\n", what, s[s.size() / 2], s.front(), s.back());
    }
};

bool bench_profile(const char* title, const ApplianceProfile& profile, const RunRequest& request, int rounds)
{
    Stats build, run, teardown, total;
    // A failed build or a run that does not exit with 0 ends the whole bench with false;
    // cancelling ends the loop but still prints the rounds' figures.
    for (int i = 0; i < rounds && !g_cli_cancel; ++i) {
        auto t0 = Clock::now();
        std::unique_ptr<Appliance> appliance = make_appliance(profile);
        if (appliance == nullptr) {
            return false;
        }
        double built = ms_since(t0);
        auto t1 = Clock::now();
        RunResult r = appliance->run(request);
        double ran = ms_since(t1);
        if (!r.exited(0)) {
            fprintf(stderr, "appliance-sim: bench run failed:\n%s", r.describe().c_str());
            return false;
        }
        auto t2 = Clock::now();
        // Resetting the pointer destroys the appliance, so the teardown time is that of its
        // destructor.
        appliance.reset();
        double torn = ms_since(t2);
        build.add(built);
        run.add(ran);
        teardown.add(torn);
        total.add(built + ran + torn);
    }
    printf("%s (%d rounds):\n", title, rounds);
    build.print("build (tree, stand-ins, partition images)");
    run.print("run of /bin/true (namespaces, mounts)");
    teardown.print("teardown (scratch area removed)");
    total.print("whole appliance");
    return true;
}

}  // namespace

int command_bench(const std::vector<std::string>& args)
{
    long rounds = 10;
    // The number of rounds is optional (10), from 1 to 1000000; more than one argument is refused.
    if ((!args.empty() && !parse_count(args[0], 1, 1000000, &rounds)) || args.size() > 1) {
        return usage_error("bench takes one number of rounds above 0");
    }
    install_cancel_handlers();
    RunRequest request;
    request.program = "/bin/true";
    if (!bench_profile("sample appliance, /volume1 bound to its directory", sample_profile(), request, rounds)) {
        return 1;
    }
    ApplianceProfile imaged = sample_profile();
    // A 262144 KiB (256 MiB) /volume1 image and a 65536 KiB USB volume; the free-space target is
    // set only now, so only the second bench asks for it.
    imaged.volumes[0].image_kib = 262144;
    imaged.volumes.push_back({"/volumeUSB1/usbshare", 65536, false, "/dev/sdq1"});
    request.free_kib["/volume1"] = 100000;
    if (!bench_profile("with a 256 MiB /volume1 image set to 100000 KiB free and a USB volume", imaged, request,
                       rounds)) {
        return 1;
    }
    return 0;
}

int command_sweep(const std::vector<std::string>& args)
{
    if (!args.empty()) {
        return usage_error("sweep takes no options");
    }
    SweepReport report = sweep_stale_runs();
    for (const std::string& area : report.removed_areas) {
        printf("removed %s\n", area.c_str());
    }
    for (int loop : report.detached_loops) {
        printf("detached loop%d\n", loop);
    }
    for (const std::string& problem : report.problems) {
        printf("left: %s\n", problem.c_str());
    }
    if (report.removed_areas.empty() && report.detached_loops.empty() && report.problems.empty()) {
        printf("nothing to clean\n");
    }
    // Exit status 1 when anything could not be cleaned.
    return report.problems.empty() ? 0 : 1;
}

}  // namespace applsim
