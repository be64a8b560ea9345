// The package check: the updater's rules applied to a package directory on
// the host, against an appliance profile, each finding a row of the report.
#include "sim/package/package_check.h"

#include "lib/cksum.h"
#include "lib/key_value.h"
#include "lib/popen_stream.h"
#include "lib/raii.h"
#include "lib/str_list.h"
#include "sim/host/host_files.h"
#include "sim/package/package_list_check.h"
#include "updater/analyze.h"
#include "updater/bios_files.h"
#include "updater/bios_update.h"
#include "updater/boot_images.h"
#include "updater/factory_update.h"
#include "updater/staging.h"
#include "updater/system_partition.h"
#include "updater/version.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

namespace applsim {

// Rows are scanned in the order run() added them, so the step order there decides which failure
// the printed result line and the exit status report.
const CheckRow* PackageCheckReport::first_failure() const
{
    for (const CheckRow& row : rows) {
        if (row.verdict == CheckVerdict::fail) {
            return &row;
        }
    }
    return nullptr;
}

// The section must match exactly but the item only as a prefix (rfind at position 0), so
// find("VERSION", "major") returns the "majorversion" row and an empty item returns the section's
// first row.
const CheckRow* PackageCheckReport::find(const std::string& section, const std::string& item) const
{
    for (const CheckRow& row : rows) {
        if (row.section == section && row.item.rfind(item, 0) == 0) {
            return &row;
        }
    }
    return nullptr;
}

PackageCheckTarget package_check_target(const ApplianceProfile& profile)
{
    PackageCheckTarget target;
    target.profile = profile;
    // Zero-initialised so that a failing uname leaves machine and release empty; bios_files later
    // passes both to the updater's tool selection.
    struct utsname names {};
    if (uname(&names) == 0) {
        target.machine = names.machine;
        target.release = names.release;
    }
    return target;
}

namespace {

// Exit statuses of the updater that the check predicts (besides the reason
// codes of the analysis, which come from the updater's own headers).
constexpr int kCodeInitFailed = 19;     // a required boot image is missing
constexpr int kCodeInstallFailed = 16;  // the install finds no checksum line for an image
// Used for the factory loader row, the BIOS rows and failures found while verifying a list the
// update builds.
constexpr int kCodeBootMediaFailed = 21;
// Used when the archive decompresses to more than the volume's free space although the announced
// sizes fit.
constexpr int kCodeStagingFailed = 26;

// The updater's own lines about a package are no events of this machine:
// while the check calls its readers, their syslog lines are dropped.
class QuietSyslog {
public:
    // setlogmask returns the previous mask, kept here; the new mask lets through only
    // debug-priority messages until the destructor puts the old mask back.
    QuietSyslog() : saved_(setlogmask(LOG_MASK(LOG_DEBUG))) {}
    ~QuietSyslog() { setlogmask(saved_); }
    // Copying is removed because two objects would each restore the saved mask when destroyed.
    QuietSyslog(const QuietSyslog&) = delete;
    QuietSyslog& operator=(const QuietSyslog&) = delete;

private:
    int saved_;
};

bool exists(const std::string& path)
{
    return path_exists(path);
}

std::string kib(uint64_t value)
{
    return std::to_string(value) + " KiB";
}

// Space the package takes on a file system: its blocks, in KiB.
uint64_t tree_kib(const std::string& path)
{
    // lstat does not follow symbolic links, so a link counts its own blocks, not its target's, and
    // a link to a parent directory cannot make the walk loop.
    struct stat st {};
    // An entry that cannot be examined adds nothing instead of stopping the sum.
    if (lstat(path.c_str(), &st) != 0) {
        return 0;
    }
    // st_blocks counts 512-byte units, so halving gives KiB, rounded down for each entry: 9 blocks
    // give 4 KiB.
    uint64_t total = static_cast<uint64_t>(st.st_blocks) / 2;
    if (!S_ISDIR(st.st_mode)) {
        return total;
    }
    for (const std::string& name : directory_names(path)) {
        total += tree_kib(path + "/" + name);
    }
    return total;
}

// One value of a key-value text ("" when the key has none).
std::optional<std::string> key_value_in(const std::string& text, const char* key)
{
    // fmemopen reads straight from the string's buffer, so the text must outlive the stream; the
    // const_cast only fits its void* parameter, and mode "r" never writes.
    unique_file in(fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
    char value[1024] = {};
    // Empty text is refused before its stream is used; a result below 1 from the reader counts as
    // no value, and a longer value is cut to the 1023 characters the buffer holds.
    if (text.empty() || !in || key_value_stream_get(in.get(), key, value, sizeof value, 0) < 1) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> key_value_of_file(const std::string& path, const char* key)
{
    // A file that cannot be read and a key it lacks both give nullopt, so callers cannot tell them
    // apart.
    std::optional<std::string> text = read_file(path);
    return text ? key_value_in(*text, key) : std::nullopt;
}

// A file the profile writes into the appliance, as the appliance would hold
// it: a file of `files` replaces the generated one.
std::optional<std::string> profile_file(const ApplianceProfile& profile, const std::string& path,
                                        const std::optional<std::string>& generated)
{
    // The first entry in the profile's files with this exact path wins, even one with empty
    // content.
    for (const FileSpec& file : profile.files) {
        if (file.path == path) {
            return file.content;
        }
    }
    return generated;
}

bool profile_flag(const ApplianceProfile& profile, const char* key)
{
    // Only the exact value "yes" sets a flag; a missing key or any other spelling counts as not
    // set.
    return kv_get(profile.vexainfo, key) == std::optional<std::string>("yes");
}

// The board test on the profile's DMI name: its first line as the updater
// reads it (at most 14 characters), trimmed, must be exactly "Tavrenk".
bool profile_is_maker_board(const ApplianceProfile& profile)
{
    if (!profile.product_name) {
        return false;
    }
    // The buffer is zero-filled and strncpy copies at most 14 characters, so the name always ends
    // in a terminator however long the DMI line is.
    char name[15] = {};
    std::string first_line = profile.product_name->substr(0, profile.product_name->find('\n') + 1);
    strncpy(name, first_line.c_str(), sizeof name - 1);
    // Trimming removes the newline that substr kept, so "Tavrenk\n" compares equal.
    string_trim_space(name, nullptr);
    return strcmp(name, "Tavrenk") == 0;
}

const char* board_label(bool maker_board)
{
    return maker_board ? "Tavrenk boards" : "other boards";
}

// A list the updater builds from lines of the package list and then verifies
// where it placed the files.
struct VerifiedList {
    std::string name;               // where the list ends up
    std::vector<size_t> lines;      // indexes into the package list, in order
    std::set<std::string> placed;   // names the update puts beside it
};

// Runs the check steps against one package directory and holds the state they pass to each other:
// the parsed records, the board and install mode, the free space, the boot images installed and
// the lists the update verifies. It keeps references to the directory and target, so it must not
// outlive them.
class PackageChecker {
public:
    PackageChecker(const std::string& dir, const PackageCheckTarget& target)
        : dir_(dir), target_(target), profile_(target.profile)
    {
        maker_board_ = profile_is_maker_board(profile_);
        // A profile without an initrd is treated as the installation environment, which changes
        // the minimum-version, build-number and package-space rules.
        network_install_ = !profile_.initrd;
        // A noflashupdate file anywhere in the package root turns the boot-media failures into
        // notes through needed().
        flash_update_ = !exists(path("noflashupdate"));
    }

    // The order is required: check_volume sets free_kib_, check_version_record sets patch_,
    // check_system_record sets system_, and the later steps skip or judge differently when those
    // are unset.
    PackageCheckReport run()
    {
        check_volume();
        check_version_record();
        check_version_keys();
        check_system_partition();
        check_system_record();
        check_version_rules();
        check_package_space();
        check_boot_media();
        check_staging();
        // The report is moved out, so run() is meant to be called once per checker.
        return std::move(report_);
    }

private:
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    void add(std::string section, std::string item, std::string value, CheckVerdict verdict,
             std::string detail, int code = 0)
    {
        // The code is kept only on fail rows, so callers may pass a reason code with an ok or note
        // verdict and it is dropped.
        report_.rows.push_back(CheckRow{std::move(section), std::move(item), std::move(value), verdict,
                                        std::move(detail), verdict == CheckVerdict::fail ? code : 0});
    }

    // --- the package on the volume ------------------------------------

    void check_volume()
    {
        package_kib_ = tree_kib(dir_);
        // at(0) throws std::out_of_range for a profile without volumes; the first volume is the
        // one the package is unpacked on.
        const VolumeSpec& volume = profile_.volumes.at(0);
        // A free-space figure already given by the target wins; otherwise the lines below may
        // derive one from the volume image, and it stays unset for a host directory with no
        // figure, which later size rows report as a note.
        free_kib_ = target_.volume_free_kib;
        std::string value = "package " + kib(package_kib_);
        // An image size of 0 means the package stays in a directory on the host's disk, so there
        // is no size limit to judge.
        if (volume.image_kib == 0) {
            add("size", "package on " + volume.path, value, CheckVerdict::ok, "a directory on the host's disk");
            return;
        }
        if (package_kib_ >= volume.image_kib) {
            add("size", "package on " + volume.path, value + " of " + kib(volume.image_kib), CheckVerdict::fail,
                "the package does not fit the volume it is unpacked on");
            // Free space becomes a known zero rather than unknown, so the later staging and
            // archive rows are judged, not skipped as notes.
            free_kib_ = 0;
            return;
        }
        if (!free_kib_) {
            // With no figure from the target, the rest of the image counts as free: a 1,048,576
            // KiB image holding a 300,000 KiB package leaves 748,576 KiB.
            free_kib_ = volume.image_kib - package_kib_;
        }
        add("size", "package on " + volume.path, value + " of " + kib(volume.image_kib), CheckVerdict::ok,
            "fits");
    }

    // --- versions and eligibility -------------------------------------

    void check_version_keys()
    {
        static const char* const kKeys[] = {"unique",      "majorversion",       "minorversion",
                                            "buildphase",  "buildnumber",        "extractsize",
                                            "packageextractsize", "indexdbextractsize", "vexahdpackimgextractsize"};
        // Each key reopens and rereads VERSION, so one missing key gives one fail row while the
        // other keys still get their own rows.
        for (const char* key : kKeys) {
            std::optional<std::string> value = key_value_of_file(path("VERSION"), key);
            // Only "unique" carries its own reason code; every other missing key reports the
            // version reason.
            int code = strcmp(key, "unique") == 0 ? UPDT_REASON_PATCH_UNIQUE : UPDT_REASON_PATCH_VERSION;
            if (value) {
                add("VERSION", key, *value, CheckVerdict::ok, "");
            } else {
                add("VERSION", key, "(missing)", CheckVerdict::fail, "the updater reads every key", code);
            }
        }
    }

    void check_version_record()
    {
        UPDT_PATCH_VERSION record{};
        int reason = 0;
        int result;
        {
            // The quiet scope ends before the row is added, so the updater's reader is silenced
            // only for the call itself.
            QuietSyslog quiet;
            result = UPDTPatchVersionGet(dir_.c_str(), &record, &reason);
        }
        if (result != 0) {
            // The reason filled in by the reader becomes the row's exit status.
            add("VERSION", "record", "unreadable", CheckVerdict::fail,
                "the updater's reader refuses it: a missing, empty or unreadable file, a key missing or longer "
                "than its field, build number 0 or a version below 1.0",
                reason);
            return;
        }
        // Stored only on success; every later step that needs the package version returns early
        // without it, so one unreadable record gives one failure instead of a cascade.
        patch_ = record;
        add("VERSION", "record",
            std::to_string(record.major) + "." + std::to_string(record.minor) + " phase " +
                std::to_string(record.build_phase) + " build " + std::to_string(record.build_number),
            CheckVerdict::ok, "version number " + std::to_string(record.version));
    }

    void check_system_partition()
    {
        if (!patch_) {
            return;
        }
        // The size needed is derived by the updater's own function from the announced extract
        // size.
        int64_t needed = SystemPartitionNeededKiB(patch_->extract_size);
        std::string value = "needs " + kib(static_cast<uint64_t>(needed));
        // The UBI flag is tested before the RAID flag, so a profile setting both is never judged.
        if (profile_flag(profile_, "support_ubifs_volume")) {
            add("size", "system partition", value, CheckVerdict::ok, "not checked on a UBI model");
            return;
        }
        if (!profile_flag(profile_, "supportraid")) {
            add("size", "system partition", value, CheckVerdict::note,
                "not judged: the capacity comes from the partition table of " SYSTEM_DISK_PATH);
            return;
        }
        // If several disks name the RAID system device, the last one in the profile is used.
        const DiskSpec* md0 = nullptr;
        for (const DiskSpec& disk : profile_.disks) {
            if (disk.device == RAID_SYSTEM_DEVICE_PATH) {
                md0 = &disk;
            }
        }
        if (md0 == nullptr) {
            add("size", "system partition", value, CheckVerdict::fail,
                "the appliance has no " RAID_SYSTEM_DEVICE_PATH ": its capacity cannot be read", UPDT_REASON_NO_SPACE);
            return;
        }
        // The reason code is passed on both outcomes, but add() keeps it only when there is no
        // room.
        bool room = SystemPartitionHasRoom(md0->size_kib, patch_->extract_size);
        add("size", "system partition", value + " of " + kib(md0->size_kib),
            room ? CheckVerdict::ok : CheckVerdict::fail,
            room ? "the extracted archive fits with its margin"
                 : "the extracted archive and its margin do not fit " RAID_SYSTEM_DEVICE_PATH,
            UPDT_REASON_NO_SPACE);
    }

    // The running system's record, read by the updater's reader from the
    // profile's files written into a scratch root.
    void check_system_record()
    {
        if (!patch_) {
            return;
        }
        // mkdtemp replaces the six X characters in this array in place, so it must be a writable
        // array, not a string literal.
        char root[] = "/var/tmp/pkgcheck.XXXXXX";
        if (mkdtemp(root) == nullptr) {
            add("rules", "system", "(not read)", CheckVerdict::note, "no scratch directory: " + errno_text("mkdtemp"));
            return;
        }
        // A file the profile writes at this path replaces the one generated from its key-value
        // map; if neither exists, an empty file is written.
        std::string conf = profile_file(profile_, VEXAINFO_CONF_PATH, kv_format(profile_.vexainfo)).value_or("");
        std::string version =
            profile_file(profile_, SYSTEM_VERSION_FILE, kv_format(profile_.system_version)).value_or("");
        make_dirs(std::string(root) + "/etc.defaults");
        write_file(std::string(root) + VEXAINFO_CONF_PATH, conf);
        write_file(std::string(root) + SYSTEM_VERSION_FILE, version);
        UPDT_SYSTEM_VERSION record{};
        int reason = 0;
        int result;
        {
            QuietSyslog quiet;
            // The reader receives the scratch directory as its root, so it finds the two files at
            // their usual paths beneath it.
            result = UPDTSystemVersionGet(root, &record, &reason);
        }
        // The scratch tree is removed before the result is looked at, so neither outcome leaves it
        // behind.
        remove_tree(root);
        if (result != 0) {
            add("rules", "system", "unreadable", CheckVerdict::fail, "the appliance's own version files", reason);
            return;
        }
        // Kept only on success; the rules and the factory loader plan depend on it.
        system_ = record;
        add("rules", "system",
            std::string(record.unique) + " " + std::to_string(record.major) + "." + std::to_string(record.minor) +
                " build " + std::to_string(record.build_number),
            CheckVerdict::ok, network_install_ ? "installation environment" : "running system");
    }

    void check_version_rules()
    {
        if (!patch_ || !system_) {
            return;
        }
        const UPDT_SYSTEM_VERSION& sys = *system_;
        const UPDT_PATCH_VERSION& pkg = *patch_;
        // Both majors must be at least 2: a system at 1.x fails even with a package at 7.
        bool majors = sys.major >= 2 && pkg.major >= 2;
        add("rules", "major version", "system " + std::to_string(sys.major) + ", package " + std::to_string(pkg.major),
            majors ? CheckVerdict::ok : CheckVerdict::fail, "both 2 or above", UPDT_REASON_MAJOR_TOO_OLD);
        // A null sentence means the system version is new enough; the installation environment
        // skips the minimum altogether.
        const char* first = network_install_ ? nullptr : UPDTMinimumVersionSentence(sys.version);
        add("rules", "oldest system", "system " + std::to_string(sys.version),
            first == nullptr ? CheckVerdict::ok : CheckVerdict::fail,
            network_install_ ? "no minimum in the installation environment"
                             : first != nullptr ? first : "5.0 or newer updates directly",
            UPDT_REASON_SYSTEM_TOO_OLD);
        // The updater's comparison is given the install mode, which decides whether an equal build
        // number passes.
        bool newer = UPDTBuildNumberAccepted(sys.build_number, pkg.build_number, network_install_);
        add("rules", "build number",
            "system " + std::to_string(sys.build_number) + ", package " + std::to_string(pkg.build_number),
            newer ? CheckVerdict::ok : CheckVerdict::fail,
            network_install_ ? "the package's must be the same or newer" : "the package's must be newer",
            UPDT_REASON_BUILD_TOO_OLD);
        bool same = UPDTSameModel(sys, pkg);
        add("rules", "model", pkg.unique, same ? CheckVerdict::ok : CheckVerdict::fail,
            same ? "the appliance's model" : std::string("the appliance is ") + sys.unique, UPDT_REASON_OTHER_MODEL);
    }

    // Only the installation environment with the Python package checks the
    // volumes for the package archives.
    void check_package_space()
    {
        // The check runs only for an installation environment whose profile carries the Python
        // package, and needs the package record for the extract size.
        if (!patch_ || !network_install_ || !profile_.python_package) {
            return;
        }
        int64_t required = PackageSpaceRequiredKiB(patch_->package_extract_size);
        std::string value = "needs more than " + kib(static_cast<uint64_t>(required));
        // An unset free space gives a note; this guard is also what makes the dereferences in
        // scan_volumes valid.
        if (!free_kib_) {
            add("size", "package archives", value, CheckVerdict::note,
                "not judged: the volume's free space is unknown");
            return;
        }
        PackageVolumeScan scan = scan_volumes(required);
        // Passes when the scan reports itself satisfied, or when its external count equals its
        // listed count.
        bool passed = scan.external == scan.listed || scan.satisfied;
        add("size", "package archives", value + ", " + kib(*free_kib_) + " free",
            passed ? CheckVerdict::ok : CheckVerdict::fail,
            passed ? "an internal volume holds twice the package archives"
                   : "no internal volume holds twice the package archives",
            UPDT_REASON_NO_SPACE);
    }

    // The updater's walk over the read-write volumes, on the profile's
    // volumes; only /volume1's free space is known. The walk asks a plain
    // function for the space, so the answers wait in a static table.
    PackageVolumeScan scan_volumes(int64_t required)
    {
        // The space lookup has to be a lambda without captures so that it converts to a plain
        // function pointer, so its data lives in this static map, cleared for each scan.
        static std::map<std::string, uint64_t> free_bytes;
        free_bytes.clear();
        // If allocation fails, no volume is appended and the map stays empty; the scan is still
        // run on the null list.
        STR_LIST* list = list_alloc(1024);
        for (const VolumeSpec& volume : profile_.volumes) {
            // Read-only volumes are left out of the walk.
            if (!volume.read_only && list != nullptr) {
                list_append(&list, volume.path.c_str());
                // Only the first volume reports free space, in bytes: 748,576 KiB becomes
                // 766,541,824 bytes. Every other read-write volume reports 0.
                free_bytes[volume.path] = volume.path == profile_.volumes[0].path ? *free_kib_ * 1024 : 0;
            }
        }
        // A volume the map does not hold answers 0 bytes.
        PackageVolumeScan scan = PackageVolumeScanRun(list, required, [](const char* volume) -> uint64_t {
            auto found = free_bytes.find(volume);
            return found == free_bytes.end() ? 0 : found->second;
        });
        list_free(list);
        return scan;
    }

    // --- boot media ---------------------------------------------------

    void check_boot_media()
    {
        // The remaining boot-media steps still run so their rows appear; needed() makes their
        // missing pieces notes instead of failures.
        if (!flash_update_) {
            add("boot image", "noflashupdate", "present", CheckVerdict::ok,
                "the boot media are left alone: no boot image, checksum line, loader or BIOS file is used");
        }
        // These calls build on each other: installed images pick list lines, the factory plan adds
        // its list, and only then are all lines checked against every list.
        check_boot_images();
        read_package_list();
        check_image_lines();
        plan_factory_list();
        check_list_lines();
        // The appliance's own board is reported first and the other board second, for both the
        // factory and the firmware rows.
        for (bool maker : {maker_board_, !maker_board_}) {
            check_factory_board(maker);
        }
        for (bool maker : {maker_board_, !maker_board_}) {
            check_bios_board(maker);
        }
    }

    // The verdict of something the update needs: a failure only when the
    // boot media stage runs and it is for this appliance.
    CheckVerdict needed(bool fine, bool used) const
    {
        // For example, a missing item that is used fails while the boot media are flashed, but
        // with noflashupdate present, or when used is false, it is only a note.
        return fine ? CheckVerdict::ok : (used && flash_update_) ? CheckVerdict::fail : CheckVerdict::note;
    }

    void check_boot_images()
    {
        bool emmc = profile_flag(profile_, "support_emmc_boot");
        // The checksum list entry is skipped here; read_package_list and check_image_lines deal
        // with it.
        for (const BootImageRecord& row : kBootImageTemplate) {
            if (strcmp(row.name, BOOT_CHECKSUM_LIST) == 0) {
                continue;
            }
            bool present = exists(path(row.file));
            std::string what;
            if (!present) {
                what = row.required ? "required" : "optional, the partition keeps its own";
            } else if (UPDTBootImageRemovedOnInstall(row, emmc)) {
                what = "removed from the boot partition";
            } else {
                what = std::string("copied to the boot partition") + (row.required ? ", required" : "");
                // Recorded images decide which list lines check_image_lines requires.
                installed_.push_back(row);
            }
            // Only a missing required image fails; a missing optional one is ok because the
            // partition keeps its own copy.
            add("boot image", row.file, present ? "present" : "absent", needed(present || !row.required, true), what,
                kCodeInitFailed);
        }
    }

    void read_package_list()
    {
        std::optional<std::string> content = read_file(path(CKSUM_LIST_NAME));
        // Remembered separately, because an empty list file is present yet yields no lines.
        list_present_ = content.has_value();
        if (content) {
            lines_ = split_list(*content);
        }
    }

    // The install appends, image by image, the package list's lines that
    // name it; an image without a line stops the install.
    void check_image_lines()
    {
        VerifiedList boot{"boot partition", {}, {}};
        for (const BootImageRecord& row : installed_) {
            // An image is looked up under its record name and, when different, under its file name
            // too.
            std::vector<std::string> names = {row.name};
            if (strcmp(row.name, row.file) != 0) {
                names.push_back(row.file);
            }
            std::vector<size_t> found = lines_naming(lines_, names);
            std::string numbers;
            for (size_t index : found) {
                // Line numbers are shown counting from 1, while the stored indexes count from 0.
                numbers += (numbers.empty() ? "" : ", ") + std::to_string(index + 1);
            }
            add("checksum", std::string("lines for ") + row.file,
                found.empty() ? "none" : "line " + numbers, needed(!found.empty(), true),
                list_present_ ? "taken into the boot partition's new list" : "the package has no " CKSUM_LIST_NAME,
                kCodeInstallFailed);
            // The lines are appended in image order, which is the order the boot partition's new
            // list is built in.
            boot.lines.insert(boot.lines.end(), found.begin(), found.end());
            boot.placed.insert(row.file);
        }
        // Without flashing or without any matching line there is no boot-partition list to verify
        // later.
        if (flash_update_ && !boot.lines.empty()) {
            verified_.push_back(std::move(boot));
        }
    }

    // --- the factory partition's loader --------------------------------

    // The GRUB version the factory partition holds before the update, as the
    // updater comes to it.
    int old_grub_version(const ::FactoryLayout& layout) const
    {
        // A package without the loader file makes the function return the layout's build threshold
        // in place of a version.
        if (!exists(path(layout.loader_file))) {
            return layout.build_threshold;
        }
        std::optional<std::string> text;
        // If the factory partition lists the version file more than once, the last entry wins.
        for (const FileSpec& file : profile_.factory.files) {
            if (file.path == "/" FACTORY_GRUB_VERSION_FILE) {
                text = file.content;
            }
        }
        if (!text) {
            // The partition gets the package's file and so its version.
            return exists(path(FACTORY_GRUB_VERSION_FILE)) ? new_grub_version() : FACTORY_GRUB_VERSION_NEVER;
        }
        std::optional<std::string> value = key_value_in(*text, FACTORY_GRUB_VERSION_KEY);
        // An unreadable old version falls back to NEVER, while new_grub_version falls back to
        // NONE, so the two unknown cases stay distinct in the comparison.
        return value ? UPDTFactoryGrubVersion(value->c_str(), FACTORY_GRUB_VERSION_NEVER) : FACTORY_GRUB_VERSION_NEVER;
    }

    int new_grub_version() const
    {
        std::optional<std::string> value = key_value_of_file(path(FACTORY_GRUB_VERSION_FILE), FACTORY_GRUB_VERSION_KEY);
        return value ? UPDTFactoryGrubVersion(value->c_str(), FACTORY_GRUB_VERSION_NONE) : FACTORY_GRUB_VERSION_NONE;
    }

    // Whether the appliance's own board gets the package's loader; the
    // reason either way.
    bool loader_replaced(const ::FactoryLayout& layout, std::string* why) const
    {
        // The three early exits are checked in this order, and the first one that applies supplies
        // the reason shown in the factory row.
        if (!profile_.hw_version) {
            *why = "no hardware version: the factory partition is left alone";
            return false;
        }
        if (UPDTFactoryModelExempt(profile_.hw_version->c_str())) {
            *why = "this model keeps its factory partition";
            return false;
        }
        if (!system_) {
            *why = "the installed build number is unreadable: the factory partition is left alone";
            return false;
        }
        int old_version = old_grub_version(layout);
        int new_version = new_grub_version();
        // The decision itself belongs to the updater's function; this method only gathers its
        // inputs and writes them into the reason text.
        bool wanted = UPDTFactoryLoaderWanted(layout, system_->build_number, old_version, new_version);
        *why = "build " + std::to_string(system_->build_number) + " (threshold " +
               std::to_string(layout.build_threshold) + "), GRUB " + std::to_string(old_version) +
               " on the partition, " + std::to_string(new_version) + " in the package: " +
               (wanted ? "replaced" : "left alone");
        return wanted;
    }

    void plan_factory_list()
    {
        // The layout is chosen for the appliance's own board; check_factory_board reports both
        // boards.
        const ::FactoryLayout& layout = UPDTFactoryLayoutFor(maker_board_);
        // With noflashupdate, loader_replaced_ stays false, so neither board's loader row can
        // fail.
        if (!flash_update_) {
            loader_reason_ = "noflashupdate: the factory partition is left alone";
            return;
        }
        loader_replaced_ = loader_replaced(layout, &loader_reason_);
        if (loader_replaced_) {
            // The factory list holds the lines naming the loader file, and only that file counts
            // as placed beside it.
            verified_.push_back(VerifiedList{std::string("factory ") + layout.loader_dir,
                                             lines_naming(lines_, {layout.loader_file}),
                                             {layout.loader_file}});
        }
    }

    void check_factory_board(bool maker)
    {
        const ::FactoryLayout& layout = UPDTFactoryLayoutFor(maker);
        bool own = maker == maker_board_;
        std::string label = std::string(" (") + board_label(maker) + ")";
        bool loader = exists(path(layout.loader_file));
        // The count is made for both boards, but only the own board's lines were placed in the
        // factory list.
        size_t lines = lines_naming(lines_, {layout.loader_file}).size();
        std::string value = std::string(loader ? "present" : "absent") + ", " + std::to_string(lines) + " line(s)";
        // A missing loader or checksum line matters only for the appliance's own board and only
        // when its loader is replaced.
        bool used = own && loader_replaced_;
        bool fine = loader && lines > 0;
        std::string detail = own ? loader_reason_ : "not this appliance's board";
        if (used && !fine) {
            detail += loader ? "; no checksum line names it" : "; the package lacks it";
        }
        add("factory", std::string(layout.loader_dir) + layout.loader_file + label, value, needed(fine, used), detail,
            kCodeBootMediaFailed);
        // The configuration file never decides the result: this row is ok whether the file is
        // present or absent.
        add("factory", std::string(layout.config_file) + label, exists(path(layout.config_file)) ? "present" : "absent",
            CheckVerdict::ok, "copied only by a group update of a package with " FACTORY_SPECIAL_UPDATE_MARKER);
    }

    // --- every line of the package list --------------------------------

    void check_list_lines()
    {
        if (!list_present_) {
            // Without the list, this row fails only if some boot image was installed and would
            // need its lines.
            add("checksum", CKSUM_LIST_NAME, "absent", needed(installed_.empty(), true),
                "the install builds the boot partition's list from it", kCodeInstallFailed);
            return;
        }
        std::vector<const ListLine*> all;
        for (const ListLine& line : lines_) {
            all.push_back(&line);
        }
        // The predicate accepts every name, so each line is checked on its own, apart from any
        // list the update builds.
        std::vector<LineFinding> own = check_list(all, dir_, [](const std::string&) { return true; });
        std::map<size_t, std::vector<std::pair<std::string, LineFinding>>> uses;
        for (const VerifiedList& list : verified_) {
            std::vector<const ListLine*> picked;
            for (size_t index : list.lines) {
                picked.push_back(&lines_[index]);
            }
            // Each verified list accepts only the names placed beside it.
            std::vector<LineFinding> findings = check_list(picked, dir_, [&list](const std::string& name) {
                return list.placed.count(name) != 0;
            });
            for (size_t i = 0; i < list.lines.size(); ++i) {
                // findings[i] is taken as the finding for list.lines[i], so check_list must return
                // one finding per input line, in order.
                uses[list.lines[i]].emplace_back(list.name, findings[i]);
            }
        }
        // operator[] on uses creates an empty entry for a line that no list verifies, so every
        // line gets exactly one row.
        for (size_t i = 0; i < lines_.size(); ++i) {
            add_line_row(i, own[i], uses[i]);
        }
    }

    void add_line_row(size_t index, const LineFinding& own,
                      const std::vector<std::pair<std::string, LineFinding>>& uses)
    {
        std::string item = "line " + std::to_string(index + 1);
        if (own.totals) {
            item += ": totals";
        } else if (!own.path.empty()) {
            item += ": " + own.path;
        }
        // The value shows at most the first 60 characters of the line's text.
        std::string value = lines_[index].text.substr(0, 60);
        std::string lists;
        for (const auto& [list, finding] : uses) {
            // Lists that stopped before reading this line are ignored.
            if (!finding.read) {
                continue;
            }
            if (!finding.failure.empty()) {
                // The first list reporting a failure decides the row and ends the method, so later
                // lists are not named.
                add("checksum", item, value, CheckVerdict::fail, list + " list: " + finding.failure,
                    kCodeBootMediaFailed);
                return;
            }
            lists += (lists.empty() ? "" : ", ") + list;
        }
        // These outcomes are tried in order: verified by some list, never read, failing only on
        // its own, or matching only on its own.
        if (!lists.empty()) {
            add("checksum", item, value, CheckVerdict::ok, "verified in the " + lists + " list");
        } else if (!own.read) {
            // A line that no list verifies and that is never read on its own lies after the totals
            // line.
            add("checksum", item, value, CheckVerdict::note, "after the totals line: never read");
        } else if (!own.failure.empty()) {
            add("checksum", item, value, CheckVerdict::note, "not verified on this appliance: " + own.failure);
        } else {
            add("checksum", item, value, CheckVerdict::ok, "matches; not verified on this appliance");
        }
    }

    // --- BIOS --------------------------------------------------------------

    // The package files each vendor's path needs. The simulated appliance
    // has no vendor drivers of its own, so the package must bring them.
    std::vector<std::string> bios_files(bool maker) const
    {
        // On the maker's board the package must bring five files, two of them driver sources
        // picked by the kernel release.
        if (maker) {
            InsydeDriverSources sources = UPDTInsydeDriverSourcesSelect(target_.release.c_str());
            return {BIOS_IMAGE, INSYDE_PLATFORM_FILE, INSYDE_TOOL, sources.isfl, sources.lfdd};
        }
        // On the other boards it needs three files: the image and a tool and driver picked by
        // machine type and kernel release.
        AmiBiosTools tools = UPDTAmiBiosToolsSelect(target_.machine.c_str(), target_.release.c_str());
        return {BIOS_IMAGE, tools.tool, tools.driver};
    }

    void check_bios_board(bool maker)
    {
        std::vector<std::string> files = bios_files(maker);
        std::string item = std::string(maker ? "Insyde" : "AMI") + " (" + board_label(maker) + ")";
        // Without the firmware image nothing is flashed, so both boards pass whatever else the
        // package holds.
        if (!exists(path(BIOS_IMAGE))) {
            add("BIOS", item, "no " BIOS_IMAGE, CheckVerdict::ok, "nothing to flash");
            return;
        }
        std::string value;
        std::string missing;
        for (const std::string& file : files) {
            bool present = exists(path(file));
            value += (value.empty() ? "" : " ") + file;
            if (!present) {
                missing += (missing.empty() ? "" : ", ") + file;
            }
        }
        bool own = maker == maker_board_;
        std::string detail = (missing.empty() ? "all present" : "missing: " + missing) + " (kernel " +
                             target_.machine + " " + target_.release + ")";
        if (!own) {
            detail += "; not this appliance's board";
        }
        // Missing files fail only for the appliance's own board, and only when the boot media are
        // flashed.
        add("BIOS", item, value, needed(missing.empty(), own), detail, kCodeBootMediaFailed);
    }

    // --- staging -----------------------------------------------------------

    // What "xz --list" says the archive holds once decompressed, in KiB.
    std::optional<uint64_t> archive_extracted_kib() const
    {
        // The tool is run directly with its arguments ending in a null pointer; --robot makes its
        // output machine-readable.
        unique_popen out(proc_popen("/usr/bin/xz", "r", "--robot", "--list", path(PATCH_ROOTFS_ARCHIVE).c_str(),
                                   static_cast<char*>(nullptr)));
        if (!out) {
            return std::nullopt;
        }
        std::optional<uint64_t> bytes;
        char line[1024];
        while (fgets(line, sizeof line, out.get()) != nullptr) {
            unsigned long long streams = 0, blocks = 0, compressed = 0, uncompressed = 0;
            // Only the "totals" line is parsed, and if several appear, the last one wins.
            if (sscanf(line, "totals %llu %llu %llu %llu", &streams, &blocks, &compressed, &uncompressed) == 4) {
                bytes = uncompressed;
            }
        }
        // Bytes are rounded up to whole KiB: 1,025 bytes give 2 KiB. Without a totals line, the
        // archive counts as unreadable.
        return bytes ? std::optional<uint64_t>((*bytes + 1023) / 1024) : std::nullopt;
    }

    void check_staging()
    {
        if (!patch_ || !exists(path(PATCH_ROOTFS_ARCHIVE))) {
            return;
        }
        std::optional<uint64_t> real = archive_extracted_kib();
        // A negative announced size is shown as 0.
        std::string announced = "announced " + kib(static_cast<uint64_t>(std::max<int64_t>(patch_->extract_size, 0)));
        std::string value = announced + (real ? ", holds " + kib(*real) : ", not an xz archive");
        int64_t total = UPDTExtractTotalKib(&*patch_);
        // A total of zero or less, or unknown free space, gives a note; the first case is reported
        // as moving the archive, not extracting it.
        if (total <= 0 || !free_kib_) {
            add("size", "staging", value, CheckVerdict::note,
                total <= 0 ? "moved as " STAGED_ROOTFS_TGZ ": the sizes add up to nothing"
                           : "extracted or moved: the volume's free space is unknown");
            return;
        }
        value += ", " + kib(*free_kib_) + " free";
        // When the announced sizes do not fit, the archive is moved, not extracted, which the
        // report counts as ok.
        if (!UPDTVolumeHasRoomToExtract(total, *free_kib_)) {
            add("size", "staging", value, CheckVerdict::ok, "moved as " STAGED_ROOTFS_TGZ ": no room to extract");
            return;
        }
        // An archive the tool could not read does not fail here; 520,000 KiB decompressed against
        // 500,000 KiB free fails with status 26.
        bool fits = !real || *real <= *free_kib_;
        add("size", "staging", value, fits ? CheckVerdict::ok : CheckVerdict::fail,
            fits ? "extracted to " STAGED_ROOTFS_TAR
                 : "extracted to " STAGED_ROOTFS_TAR " by the announced sizes, but the archive outgrows the volume",
            kCodeStagingFailed);
    }

    // These are references: the caller's directory and target must outlive the checker, which
    // check_package meets by running a temporary within one expression.
    const std::string& dir_;
    const PackageCheckTarget& target_;
    const ApplianceProfile& profile_;
    bool maker_board_ = false;
    bool network_install_ = false;
    // The constructor sets this from the package; false turns the boot-media failures into notes.
    bool flash_update_ = true;
    uint64_t package_kib_ = 0;
    std::optional<uint64_t> free_kib_;
    std::optional<UPDT_PATCH_VERSION> patch_;
    std::optional<UPDT_SYSTEM_VERSION> system_;
    std::vector<BootImageRecord> installed_;
    bool list_present_ = false;
    std::vector<ListLine> lines_;
    std::vector<VerifiedList> verified_;
    bool loader_replaced_ = false;
    std::string loader_reason_;
    PackageCheckReport report_;
};

const char* verdict_text(CheckVerdict verdict)
{
    switch (verdict) {
    case CheckVerdict::ok: return "ok";
    case CheckVerdict::note: return "note";
    case CheckVerdict::fail: return "FAIL";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

}  // namespace

PackageCheckReport check_package(const std::string& dir, const PackageCheckTarget& target)
{
    // The temporary checker lives until the end of this full expression, so its references to dir
    // and target stay valid while run() works.
    return PackageChecker(dir, target).run();
}

void print_package_check(FILE* out, const PackageCheckReport& report)
{
    // Fixed column widths align short values; a longer value pushes the following columns to the
    // right.
    fprintf(out, "%-10s %-36s %-40s %-6s %s\n", "section", "item", "value", "result", "detail");
    for (const CheckRow& row : report.rows) {
        fprintf(out, "%-10s %-36s %-40s %-6s %s\n", row.section.c_str(), row.item.c_str(), row.value.c_str(),
                verdict_text(row.verdict), row.detail.c_str());
    }
    const CheckRow* failure = report.first_failure();
    if (failure == nullptr) {
        fprintf(out, "\nresult: the updater would accept the package and verify what it writes\n");
    } else if (failure->code != 0) {
        fprintf(out, "\nresult: the updater would end with exit status %d (%s: %s)\n", failure->code,
                failure->section.c_str(), failure->item.c_str());
    } else {
        fprintf(out, "\nresult: the updater would not get to run (%s: %s)\n", failure->section.c_str(),
                failure->item.c_str());
    }
}

int package_check_exit_status(const PackageCheckReport& report)
{
    // Any fail row gives 1; notes never change the status.
    return report.first_failure() == nullptr ? 0 : 1;
}

}  // namespace applsim
