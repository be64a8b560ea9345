// Whether a package may be applied, as the appliance sees the answer: the
// real updater's exit status, final progress record, message sentence,
// update log and syslog, on a running system and in the installation
// environment, and the disk-version mode (-d) built on the same rules.
#include "scenario.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace applsim;
using namespace scenario;

namespace {

constexpr const char* kPackageVersionPath = "/volume1/upd@te/VERSION";
constexpr const char* kSystemVersionPath = "/etc.defaults/VERSION";
constexpr const char* kVexainfoPath = "/etc.defaults/vexainfo.conf";
constexpr const char* kOtherModel = "vexacorp_x86_vs3000";

// The package VERSION of these scenarios: the builder's keys with sizes
// small enough for any system partition here.
PackageVersion package_version()
{
    PackageVersion version;
    version.extractsize = "1024";
    version.packageextractsize = "64";
    version.indexdbextractsize = "64";
    version.vexahdpackimgextractsize = "64";
    return version;
}

// A small RAID appliance: no boot media (the packages skip them), the
// system partition /dev/md0 holding the installed 5.2.0.5644, and the mount
// tools recorded.
ApplianceProfile raid_profile()
{
    ApplianceProfile profile = sample_profile();
    profile.boot.present = false;
    profile.factory.present = false;
    profile.disks[0].size_kib = 32768;
    profile.wrapped_tools = {"/bin/mount", "/bin/umount"};
    return profile;
}

// A package whose archive is small enough to be rewritten quickly after a
// run that staged it.
PackageSpec small_noflash_package()
{
    PackageSpec pkg = noflash_package();
    pkg.hda1_extracted_size = 64 * 1024;
    pkg.version = package_version();
    return pkg;
}

// What a scenario row changes of the three version files.
struct VersionFiles {
    PackageVersion package = package_version();
    std::optional<std::string> package_text;  // raw bytes instead of the keys
    enum class Kind { File, Absent, Directory, Fifo } package_kind = Kind::File;
    mode_t package_mode = 0644;
    KeyValues system = ApplianceProfile{}.system_version;
    std::optional<std::string> system_text;
    KeyValues vexainfo = ApplianceProfile{}.vexainfo;
    std::optional<std::string> vexainfo_text;
};

void remove_host_entry(const std::string& host)
{
    ASSERT_TRUE(unlink(host.c_str()) == 0 || errno == ENOENT || (errno == EISDIR && rmdir(host.c_str()) == 0))
        << host << ": " << strerror(errno);
}

void write_version_files(Appliance& appliance, const VersionFiles& files)
{
    std::string package = appliance.host_path(kPackageVersionPath);
    remove_host_entry(package);
    switch (files.package_kind) {
    case VersionFiles::Kind::File: {
        std::string text = files.package_text.value_or(package_version_text(files.package));
        ASSERT_TRUE(appliance.write_file(kPackageVersionPath, text, files.package_mode));
        ASSERT_EQ(chmod(package.c_str(), files.package_mode), 0);  // an existing file keeps its mode otherwise
        break;
    }
    case VersionFiles::Kind::Absent:
        break;
    case VersionFiles::Kind::Directory:
        ASSERT_EQ(mkdir(package.c_str(), 0755), 0);
        break;
    case VersionFiles::Kind::Fifo:
        ASSERT_EQ(mkfifo(package.c_str(), 0644), 0);
        break;
    }
    ASSERT_TRUE(appliance.write_file(kSystemVersionPath, files.system_text.value_or(kv_format(files.system))));
    ASSERT_TRUE(appliance.write_file(kVexainfoPath, files.vexainfo_text.value_or(kv_format(files.vexainfo))));
}

RunResult run_updater(Appliance& appliance, const VersionFiles& files, const std::vector<std::string>& args = {})
{
    write_version_files(appliance, files);
    forget_run_files(appliance);
    return appliance.run(updater_request(kPackageDir, args));
}

bool called_with(const RunResult& r, const std::string& tool, const std::string& arg)
{
    auto found = r.calls.find(tool);
    if (found == r.calls.end()) {
        return false;
    }
    for (const StandinCall& call : found->second) {
        for (const std::string& a : call.argv) {
            if (a == arg) {
                return true;
            }
        }
    }
    return false;
}

size_t count_lines_containing(const std::optional<std::string>& text, const std::string& part)
{
    size_t n = 0;
    for (const std::string& line : lines(text.value_or(""))) {
        n += line.find(part) != std::string::npos;
    }
    return n;
}

struct Refusal {
    const char* what;
    std::function<void(VersionFiles&)> change;
    int code;
    const char* log;  // the analysis' own line
};

void set_system(VersionFiles& f, const char* major, const char* minor)
{
    kv_set(&f.system, "majorversion", major);
    kv_set(&f.system, "minorversion", minor);
}

}  // namespace

// Refusals on a running system that the fault matrix has no row for, and
// where the rules stop. A refusal that comes before the version comparison
// passed leaves no "Upgrade from version" line; only the model check comes
// after it (its fault row counts the line). (The system
// partition's refusal, 16, is shown with the capacity rules; the minimum
// versions, 20, by the version rules' table and the eligibility fault row.)
TEST(Analysis, RefusalsOnARunningSystem)
{
    auto appliance = make_appliance(raid_profile());
    ASSERT_NE(appliance, nullptr);
    put_package(*appliance, small_noflash_package());

    // Each unusable record and rule also has a row of the fault matrix
    // (tests/faults/version_records_faults_test.cpp, eligibility_faults_test.cpp),
    // with its update log; these are the ones only this table has, each also
    // showing that a running system's analysis mounts nothing.
    const Refusal cases[] = {
        {"package VERSION not readable by its owner", [](VersionFiles& f) { f.package_mode = 0200; }, 7,
         "the file [/volume1/upd@te/VERSION]"},
        {"system major version 0", [](VersionFiles& f) { set_system(f, "0", "2"); }, 6,
         "bad buildnumber or version of system in [/]: 5644, 0, 2"},
        {"older package build", [](VersionFiles& f) { f.package.buildnumber = "5643"; }, 10,
         "orgBuildNumber = 5644, newBuildNumber=5643"},
        {"package major version 1", [](VersionFiles& f) { f.package.majorversion = "1"; }, 13,
         "orgMajorVersion=5, patch version: 1"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        VersionFiles files;
        c.change(files);
        RunResult r = run_updater(*appliance, files);
        expect_refused(r, c.code, nullptr);
        EXPECT_TRUE(logged(r, c.log));
        EXPECT_EQ(count_lines_containing(r.update_log, "\tUpgrade from version"), 0u) << *r.update_log;
        // A running system's analysis mounts nothing.
        EXPECT_FALSE(r.calls.contains("mount"));
        EXPECT_TRUE(r.mounts_left.empty());
    }

    // Where the rules stop: 5.0 may be updated directly, and the model is
    // the same in any letter case.
    VersionFiles files;
    set_system(files, "5", "0");
    files.package.unique = "VexaCorp_X86_VS2000";
    RunResult r = run_updater(*appliance, files);
    ASSERT_TRUE(r.exited(0)) << r.describe();
    EXPECT_EQ(r.message, std::nullopt);
    EXPECT_EQ(count_lines_containing(r.update_log, "\tUpgrade from version 5.0.0.5644 to version 6.2.0.25556"), 1u);
}

// The installation environment installs from scratch: an equal build and a
// running system below 5.0 pass, but the system installed on the disk is
// compared too, and "/tmpRoot" is unmounted on every way out, also when a
// refusal came before anything was mounted.
TEST(Analysis, InstallationEnvironmentComparesTheInstalledSystem)
{
    auto appliance = make_appliance(raid_profile());
    ASSERT_NE(appliance, nullptr);
    set_installation_environment(*appliance, true);

    struct Case {
        const char* what;
        bool installation_environment;
        std::function<void(VersionFiles&)> change;
        int code;
        const char* log;
        std::vector<const char*> upgrade_lines;  // update log, in order
        bool installed_system_mounted;
    };
    const Case cases[] = {
        {"equal build, installation environment", true, [](VersionFiles& f) { f.package.buildnumber = "5644"; },
         0, "orgBuildNumber = 5644, newBuildNumber=5644",
         {"Upgrade from version 5.2.0.5644 to version 6.2.0.5644",
          "Upgrade from version 5.2.0.5644 to version 6.2.0.5644"},
         true},
        {"equal build, running system", false, [](VersionFiles& f) { f.package.buildnumber = "5644"; }, 10,
         "orgBuildNumber = 5644, newBuildNumber=5644", {}, false},
        {"running system 4.3, installation environment", true, [](VersionFiles& f) { set_system(f, "4", "3"); }, 0,
         nullptr,
         {"Upgrade from version 4.3.0.5644 to version 6.2.0.25556",
          "Upgrade from version 5.2.0.5644 to version 6.2.0.25556"},
         true},
        {"installed system newer than the package", true,
         [](VersionFiles& f) {
             kv_set(&f.system, "buildnumber", "5000");
             f.package.buildnumber = "5600";
         },
         10, "orgBuildNumber = 5644, newBuildNumber=5600", {"Upgrade from version 5.2.0.5000 to version 6.2.0.5600"},
         true},
        {"other model, installation environment", true, [](VersionFiles& f) { f.package.unique = kOtherModel; }, 12,
         "Org Unique = [vexacorp_x86_vs2000], New Unique=[vexacorp_x86_vs3000]",
         {"Upgrade from version 5.2.0.5644 to version 6.2.0.25556"}, false},
    };
    put_package(*appliance, small_noflash_package());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_installation_environment(*appliance, c.installation_environment);
        VersionFiles files;
        c.change(files);
        RunResult r = run_updater(*appliance, files);

        if (c.code == 0) {
            ASSERT_TRUE(r.exited(0)) << r.describe();
            EXPECT_EQ(r.message, std::nullopt);
            put_package(*appliance, small_noflash_package());  // the run staged its archive
        } else {
            expect_refused(r, c.code, nullptr);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(r, c.log));
        }
        std::vector<std::string> upgrades;
        for (const std::string& line : lines(r.update_log.value_or(""))) {
            if (size_t at = line.find("\tUpgrade from version"); at != std::string::npos) {
                upgrades.push_back(line.substr(at + 1));
            }
        }
        EXPECT_EQ(upgrades, std::vector<std::string>(c.upgrade_lines.begin(), c.upgrade_lines.end()));
        EXPECT_EQ(called_with(r, "mount", "/dev/md0"), c.installed_system_mounted);
        EXPECT_EQ(called_with(r, "umount", "/tmpRoot"), c.installation_environment);
        EXPECT_TRUE(r.mounts_left.empty()) << r.describe();
    }
}

// -d answers whether the package may go onto the system installed on the
// disk: only in the installation environment, by the relaxed build rule,
// without touching the progress beyond "A" 0.
TEST(DiskVersion, ComparesThePackageWithTheInstalledSystem)
{
    auto appliance = make_appliance(raid_profile());
    ASSERT_NE(appliance, nullptr);
    put_package(*appliance, small_noflash_package());
    const std::vector<std::string> args = {"-d", kPackageDir};

    {
        SCOPED_TRACE("running system");
        RunResult r = run_updater(*appliance, VersionFiles{}, args);
        ASSERT_TRUE(r.exited(255)) << r.describe();
        EXPECT_TRUE(logged(r, "Bad parameters: is network install: 0"));
        EXPECT_FALSE(r.calls.contains("mount"));
        EXPECT_FALSE(r.calls.contains("umount"));
        EXPECT_EQ(r.progress, record('A', 0));
    }

    set_installation_environment(*appliance, true);
    struct Case {
        const char* what;
        std::function<void(VersionFiles&)> change;
        int code;
        const char* log;
        const char* update_log;  // last line of the update log
    };
    const Case cases[] = {
        {"newer package", [](VersionFiles&) {}, 0, "orgBuildNumber = 5644, newBuildNumber=25556",
         "Upgrade from version 5.2.0.5644 to version 6.2.0.25556"},
        {"equal build", [](VersionFiles& f) { f.package.buildnumber = "5644"; }, 0,
         "orgBuildNumber = 5644, newBuildNumber=5644", "Upgrade from version 5.2.0.5644 to version 6.2.0.5644"},
        {"older package", [](VersionFiles& f) { f.package.buildnumber = "5643"; }, 10,
         "orgBuildNumber = 5644, newBuildNumber=5643", "Start of the update..."},
        {"package VERSION unusable", [](VersionFiles& f) { f.package_text = ""; }, 7,
         "the file [/volume1/upd@te/VERSION]", "Start of the update..."},
        // Only the installed system counts: the running one may be anything.
        {"running system unreadable", [](VersionFiles& f) { f.system_text = ""; }, 0,
         "orgBuildNumber = 5644, newBuildNumber=25556", "Upgrade from version 5.2.0.5644 to version 6.2.0.25556"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VersionFiles files;
        c.change(files);
        RunResult r = run_updater(*appliance, files, args);
        ASSERT_TRUE(r.exited(c.code)) << r.describe();
        EXPECT_TRUE(logged(r, c.log));
        std::vector<std::string> log = lines(r.update_log.value_or(""));
        ASSERT_FALSE(log.empty());
        EXPECT_TRUE(log.back().ends_with(std::string("\t") + c.update_log)) << log.back();
        EXPECT_EQ(r.progress, record('A', 0));
        EXPECT_EQ(r.message, std::nullopt);
        EXPECT_TRUE(called_with(r, "mount", "/dev/md0"));
        EXPECT_TRUE(called_with(r, "umount", "/tmpRoot"));
        EXPECT_TRUE(r.mounts_left.empty()) << r.describe();
    }
}

namespace {

constexpr const char* kUsbPackageDir = "/volumeUSB1/usbshare/upd@te";

// The installation environment on a fresh disk: the system partition holds
// no installed system yet, "/var/packages/Python" asks for the volume check,
// and the package comes from a USB share, so that the internal volume
// /volume1 is an image whose free space the run sets. The mount table lists
// the USB share, /volume1, then an eSATA share.
ApplianceProfile fresh_disk_profile()
{
    ApplianceProfile profile;
    profile.initrd = false;
    profile.python_package = true;
    profile.boot.present = false;
    profile.factory.present = false;
    VolumeSpec internal;
    internal.image_kib = 16384;
    VolumeSpec usb;
    usb.path = "/volumeUSB1/usbshare";
    VolumeSpec esata;
    esata.path = "/volumeSATA1/satashare";
    esata.image_kib = 2048;
    profile.volumes = {internal, usb, esata};
    DiskSpec fresh;
    fresh.size_kib = 32768;
    profile.disks = {fresh};
    profile.wrapped_tools = {"/bin/mount", "/bin/umount"};
    return profile;
}

// Package archives that need 4096 KiB: the volume check asks for more than
// twice that.
PackageSpec package_needing_8192_kib()
{
    PackageSpec pkg = small_noflash_package();
    pkg.version.packageextractsize = "4096";
    return pkg;
}

}  // namespace

TEST(Analysis, FreshDiskAndVolumeSpaceInTheInstallationEnvironment)
{
    auto appliance = make_appliance(fresh_disk_profile());
    ASSERT_NE(appliance, nullptr);

    struct Case {
        const char* what;
        bool python;
        uint64_t free_kib;
        std::vector<std::string> args;
        int code;
        std::vector<const char*> logs;
        bool volume_check;
    };
    const Case cases[] = {
        {"exactly twice the package size free", true, 8192, {}, 16,
         {"[CheckPackageSize] Find [3] internal volume, external volume count= [2]", "CheckPackageSize, err=-1"},
         true},
        // The walk stops at the first internal volume with room, before the eSATA share.
        {"one KiB more", true, 8193, {}, 0,
         {"[CheckPackageSize] Find [3] internal volume, external volume count= [1]", "CheckPackageSize, err=0"},
         true},
        {"no Python package: volumes not checked", false, 8192, {}, 0, {}, false},
        {"disk-version mode", true, 8192, {"-d", kUsbPackageDir}, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_package(*appliance, package_needing_8192_kib(), kUsbPackageDir);
        set_directory(*appliance, "/var/packages/Python", c.python);
        forget_run_files(*appliance);
        RunRequest request = updater_request(kUsbPackageDir, c.args);
        request.free_kib["/volume1"] = c.free_kib;
        RunResult r = appliance->run(request);

        if (c.code == 16) {
            expect_refused(r, 16,
                           "Insufficient capacity for update. Please make sure the volume has at least 9.00 MB "
                           "available.");
            // Refused before the installed system was looked at.
            EXPECT_FALSE(r.calls.contains("mount"));
        } else {
            ASSERT_TRUE(r.exited(c.code)) << r.describe();
            EXPECT_EQ(r.message, std::nullopt);
            // The fresh disk was mounted and had nothing to compare: only
            // the running system's comparison reached the update log.
            EXPECT_TRUE(called_with(r, "mount", "/dev/md0"));
            EXPECT_EQ(count_lines_containing(r.update_log, "Upgrade from version"), c.args.empty() ? 1u : 0u)
                << *r.update_log;
        }
        for (const char* log : c.logs) {
            EXPECT_TRUE(logged(r, log));
        }
        EXPECT_EQ(r.syslog_matching("CheckPackageSize").empty(), !c.volume_check);
        EXPECT_TRUE(called_with(r, "umount", "/tmpRoot"));
        EXPECT_TRUE(r.mounts_left.empty()) << r.describe();
    }
}

namespace {

// A disk model (no RAID) whose system partition /dev/sda1 holds no file
// system at all; the partition tool's stand-in gives the default layout.
ApplianceProfile unmountable_disk_profile()
{
    ApplianceProfile profile;
    kv_set(&profile.vexainfo, "supportraid", "no");
    profile.initrd = false;
    profile.boot.present = false;
    profile.factory.present = false;
    DiskSpec unformatted;
    unformatted.device = "/dev/sda1";
    unformatted.size_kib = 1024;
    unformatted.format = ImageFormat::Unformatted;
    profile.disks = {unformatted};
    profile.wrapped_tools = {"/bin/mount", "/bin/umount"};
    return profile;
}

}  // namespace

TEST(Analysis, SystemPartitionThatCannotBeMounted)
{
    auto appliance = make_appliance(unmountable_disk_profile());
    ASSERT_NE(appliance, nullptr);
    put_package(*appliance, small_noflash_package());
    VersionFiles files;
    files.vexainfo = appliance->profile().vexainfo;

    {
        SCOPED_TRACE("analysis");
        RunResult r = run_updater(*appliance, files);
        expect_refused(r, 5, nullptr);
        EXPECT_TRUE(logged(r, "fail to mount root partition at /tmpRoot"));
        EXPECT_TRUE(called_with(r, "mount", "/dev/sda1"));
        EXPECT_TRUE(called_with(r, "umount", "/tmpRoot"));
        EXPECT_TRUE(r.mounts_left.empty());
    }
    {
        SCOPED_TRACE("disk-version mode");
        RunResult r = run_updater(*appliance, files, {"-d", kPackageDir});
        ASSERT_TRUE(r.exited(5)) << r.describe();
        EXPECT_TRUE(logged(r, "fail to mount root partition at /tmpRoot"));
        EXPECT_EQ(r.progress, record('A', 0));
        EXPECT_TRUE(called_with(r, "umount", "/tmpRoot"));
        EXPECT_TRUE(r.mounts_left.empty());
    }
}

// A model whose root file system is a UBI volume has no system partition to
// measure or to compare: the run goes through without the partition tool
// and without ever touching "/tmpRoot", although the tool would fail and
// /dev/sda1 cannot be mounted.
TEST(Analysis, UbiModelNeverMountsTmpRoot)
{
    ApplianceProfile profile = unmountable_disk_profile();
    kv_set(&profile.vexainfo, "support_ubifs_volume", "yes");
    auto appliance = make_appliance(profile);
    ASSERT_NE(appliance, nullptr);
    put_package(*appliance, small_noflash_package());
    StandinBehaviour failing;
    failing.exit_code = 1;
    failing.has_output = true;
    ASSERT_TRUE(appliance->configure("sfdisk", failing));
    VersionFiles files;
    files.vexainfo = profile.vexainfo;

    {
        SCOPED_TRACE("update");
        RunResult r = run_updater(*appliance, files);
        ASSERT_TRUE(r.exited(0)) << r.describe();
        EXPECT_FALSE(r.calls.contains("sfdisk"));
        EXPECT_FALSE(called_with(r, "mount", "/tmpRoot"));
        EXPECT_FALSE(called_with(r, "umount", "/tmpRoot"));
        EXPECT_TRUE(r.mounts_left.empty());
    }
    {
        // The disk-version mode looks for the installed root on the UBI
        // volume instead, which this appliance does not have.
        SCOPED_TRACE("disk-version mode");
        RunResult r = run_updater(*appliance, files, {"-d", kPackageDir});
        ASSERT_TRUE(r.exited(5)) << r.describe();
        EXPECT_TRUE(logged(r, "Fail to mount ubifs root on [/tmpRoot]"));
        EXPECT_TRUE(called_with(r, "mount", "ubi0:rootfs"));
        EXPECT_FALSE(called_with(r, "mount", "/dev/sda1"));
        EXPECT_TRUE(called_with(r, "umount", "/tmpRoot"));
        EXPECT_TRUE(r.mounts_left.empty());
    }
}

namespace {

struct Malformed {
    const char* what;
    std::function<void(VersionFiles&)> change;
    int code;
    std::string log;  // empty: no line of its own to check
};

std::string long_text(size_t size, char c = 'a') { return std::string(size, c); }

std::string binary_text()
{
    std::string text;
    for (int i = 0; i < 4096; ++i) {
        text += static_cast<char>((i * 37) & 0xFF);
    }
    return text;
}

}  // namespace

// Version and configuration files that are damaged or hostile: each is
// refused with its reason (or compared by what it holds), never a crash or
// a hang.
TEST(Analysis, MalformedAndOversizedInputsAreRefused)
{
    auto appliance = make_appliance(raid_profile());
    ASSERT_NE(appliance, nullptr);
    put_package(*appliance, small_noflash_package());

    using Kind = VersionFiles::Kind;
    const std::string unique128 = long_text(128, 'u');
    const Malformed cases[] = {
        // The package's VERSION.
        {"package VERSION is binary", [](VersionFiles& f) { f.package_text = binary_text(); }, 9, ""},
        {"package VERSION is one 1 MiB line", [](VersionFiles& f) { f.package_text = long_text(1 << 20); }, 9,
         ""},
        {"package model of 129 characters", [](VersionFiles& f) { f.package.unique = long_text(129); }, 9, ""},
        {"package model of 1 MiB", [](VersionFiles& f) { f.package.unique = long_text(1 << 20); }, 9, ""},
        {"package model of 128 characters is read whole", [&](VersionFiles& f) { f.package.unique = unique128; },
         12, "Org Unique = [vexacorp_x86_vs2000], New Unique=[" + unique128 + "]"},
        {"package major version of 5 digits", [](VersionFiles& f) { f.package.majorversion = "60000"; }, 7,
         "Fail to read new major version"},
        {"package build number of 9 digits", [](VersionFiles& f) { f.package.buildnumber = "123456789"; }, 7,
         "Fail to read new build number"},
        {"package extract size of 128 digits", [](VersionFiles& f) { f.package.extractsize = long_text(128, '9'); },
         7, "Fail to get patch size"},
        // Fits its buffer but not 64 bits: held at the largest need, never wrapped to a small one.
        {"package extract size beyond 64 bits", [](VersionFiles& f) { f.package.extractsize = long_text(127, '9'); },
         16, "System Partition is not sufficient. (32768 < 9223372036854775807)"},
        {"package major version is a word", [](VersionFiles& f) { f.package.majorversion = "six"; }, 7,
         "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 25556, six, 2"},
        {"package build number negative", [](VersionFiles& f) { f.package.buildnumber = "-5"; }, 10,
         "orgBuildNumber = 5644, newBuildNumber=-5"},
        {"package VERSION is a directory", [](VersionFiles& f) { f.package_kind = Kind::Directory; }, 7,
         "the file [/volume1/upd@te/VERSION]"},
        {"package VERSION is a FIFO", [](VersionFiles& f) { f.package_kind = Kind::Fifo; }, 7,
         "the file [/volume1/upd@te/VERSION]"},
        // The running system's VERSION.
        {"system VERSION is binary", [](VersionFiles& f) { f.system_text = binary_text(); }, 6,
         "fail to read major version in ///etc.defaults/VERSION"},
        {"system VERSION is one 1 MiB line", [](VersionFiles& f) { f.system_text = long_text(1 << 20); }, 6,
         "fail to read major version in ///etc.defaults/VERSION"},
        {"system major version of 5 digits", [](VersionFiles& f) { kv_set(&f.system, "majorversion", "50000"); }, 6,
         "fail to read major version in ///etc.defaults/VERSION"},
        {"system build number of 9 digits", [](VersionFiles& f) { kv_set(&f.system, "buildnumber", "123456789"); },
         6, "fail to read buildnumber in ///etc.defaults/VERSION"},
        {"system build number of 8 digits", [](VersionFiles& f) { kv_set(&f.system, "buildnumber", "99999999"); },
         10, "orgBuildNumber = 99999999, newBuildNumber=25556"},
        // The configuration file: without "supportraid" the model counts as
        // a disk model, whose default layout has room.
        {"vexainfo.conf empty", [](VersionFiles& f) { f.vexainfo_text = ""; }, 8,
         "fail to read company in ///etc.defaults/vexainfo.conf"},
        {"vexainfo.conf is binary", [](VersionFiles& f) { f.vexainfo_text = binary_text(); }, 8,
         "fail to read company in ///etc.defaults/vexainfo.conf"},
        {"vexainfo.conf is one 1 MiB line", [](VersionFiles& f) { f.vexainfo_text = long_text(1 << 20); }, 8,
         "fail to read company in ///etc.defaults/vexainfo.conf"},
        {"system model of 129 characters", [](VersionFiles& f) { kv_set(&f.vexainfo, "unique", long_text(129)); },
         8, "fail to read company in ///etc.defaults/vexainfo.conf"},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.what);
        VersionFiles files;
        c.change(files);
        RunResult r = run_updater(*appliance, files);
        ASSERT_FALSE(r.timed_out) << r.describe();
        ASSERT_EQ(r.term_signal, 0) << r.describe();
        expect_refused(r, c.code, c.code == 16 ? kSystemPartitionSentence : nullptr);
        if (!c.log.empty()) {
            EXPECT_TRUE(logged(r, c.log));
        }
    }
}
