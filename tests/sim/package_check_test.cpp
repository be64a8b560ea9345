// The package check: a sound package passes on the sample appliance, and a
// package broken in each way the updater cares about gets the failing row
// that names what breaks it, the exit status the updater would end with and
// a non-zero status of its own; what the updater does not use on the
// appliance is only noted.
#include "sim/cli/cli_commands.h"
#include "sim/package/package_builder.h"
#include "sim/package/package_check.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>

using namespace applsim;
using namespace test_support;

namespace {

// Sets word `field` (0: checksum, 1: size, 2: path, 3: sample position,
// 4: sample value) of the package list's line for `listed`.
void set_list_field(const std::string& dir, const std::string& listed, size_t field, const std::string& value)
{
    std::istringstream in(read_file(dir + "/checksum.vexa"));
    std::string list;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string word; split >> word;) {
            words.push_back(word);
        }
        // Only five-word lines naming listed change, so a totals line or a malformed line stays as
        // it was; the edited line is rejoined with single spaces.
        if (words.size() == 5 && words[2] == listed) {
            words[field] = value;
            line = words[0] + " " + words[1] + " " + words[2] + " " + words[3] + " " + words[4];
        }
        // Each kept line gets a newline, so the rewritten list ends with one.
        list += line + "\n";
    }
    // An ASSERT in a void helper ends only the helper; the calling test goes on with whatever list
    // is on disk.
    ASSERT_TRUE(write_file(dir + "/checksum.vexa", list));
}

void append_list_line(const std::string& dir, const std::string& line)
{
    ASSERT_TRUE(write_file(dir + "/checksum.vexa", read_file(dir + "/checksum.vexa") + line + "\n"));
}

// Adds one to the first number of the list's totals line.
void break_totals(const std::string& dir)
{
    std::string list = read_file(dir + "/checksum.vexa");
    size_t tag = list.find("Vexacksum ");
    // A totals line exists only when the spec set checksum_totals.
    ASSERT_NE(tag, std::string::npos);
    // 10 is the length of "Vexacksum " (nine letters and a space), so start is the first digit of
    // the sum of sizes: # Vexacksum 40000 ... becomes # Vexacksum 40001 ...
    size_t start = tag + 10;
    size_t end = list.find(' ', start);
    long long sizes = std::stoll(list.substr(start, end - start));
    list.replace(start, end - start, std::to_string(sizes + 1));
    ASSERT_TRUE(write_file(dir + "/checksum.vexa", list));
}

// One scenario: package edits the spec before it is written, appliance edits the target after its
// release is set, edit changes the written files, and the rest is what the report must show.
struct CheckCase {
    const char* name;
    std::function<void(PackageSpec&)> package;
    std::function<void(PackageCheckTarget&)> appliance;
    std::function<void(const std::string& dir)> edit;  // after the package is written
    // The row that tells: its section, the start of its item, its verdict and
    // a part of its detail.
    const char* section;
    const char* item;
    CheckVerdict verdict;
    const char* detail;
    int exit_status;  // of the check
    int code;         // of the updater, in the first failing row (0: no row fails, or none it gets to)
};

// No-op steps for cases that keep the default spec, the sample appliance or the files as written.
const std::function<void(PackageSpec&)> kSoundPackage = [](PackageSpec&) {};
const std::function<void(PackageCheckTarget&)> kSampleAppliance = [](PackageCheckTarget&) {};
const std::function<void(const std::string&)> kNoEdit = [](const std::string&) {};

// Each case names one row to find; code is taken from the first failing row, which need not be
// that row, so exit status 1 with code 0, as for the package larger than its volume, means the
// first failing row carries code 0.
const CheckCase kCases[] = {
    {"sound package", kSoundPackage, kSampleAppliance, kNoEdit, "checksum", "line 1: zImage", CheckVerdict::ok,
     "verified in the boot partition list", 0, 0},
    {"sound package replaces the GRUB loader", kSoundPackage, kSampleAppliance, kNoEdit, "factory",
     "boot/grub/stage2", CheckVerdict::ok, "GRUB 1 on the partition, 2 in the package: replaced", 0, 0},
    {"VERSION without majorversion", [](PackageSpec& p) { p.version.majorversion.reset(); }, kSampleAppliance,
     kNoEdit, "VERSION", "majorversion", CheckVerdict::fail, "every key", 1, 7},
    {"VERSION without unique", [](PackageSpec& p) { p.version.unique.reset(); }, kSampleAppliance, kNoEdit,
     "VERSION", "record", CheckVerdict::fail, "refuses it", 1, 9},
    {"VERSION with build number 0", [](PackageSpec& p) { p.version.buildnumber = "0"; }, kSampleAppliance, kNoEdit,
     "VERSION", "record", CheckVerdict::fail, "build number 0", 1, 7},
    {"older build", [](PackageSpec& p) { p.version.buildnumber = "5000"; }, kSampleAppliance, kNoEdit, "rules",
     "build number", CheckVerdict::fail, "must be newer", 1, 10},
    {"same build in the installation environment", [](PackageSpec& p) { p.version.buildnumber = "5644"; },
     [](PackageCheckTarget& t) { t.profile.initrd = false; }, kNoEdit, "rules", "build number", CheckVerdict::ok,
     "same or newer", 0, 0},
    {"other model", [](PackageSpec& p) { p.version.unique = "vexacorp_x86_vs9000"; }, kSampleAppliance, kNoEdit,
     "rules", "model", CheckVerdict::fail, "the appliance is vexacorp_x86_vs2000", 1, 12},
    {"model in other letter case", [](PackageSpec& p) { p.version.unique = "VEXACORP_x86_VS2000"; },
     kSampleAppliance, kNoEdit, "rules", "model", CheckVerdict::ok, "the appliance's model", 0, 0},
    {"system older than 5.0", kSoundPackage,
     [](PackageCheckTarget& t) {
         // Setting the system to 4.3 puts it below 5.0, so the oldest-system rule fails with the
         // updater's status 20.
         kv_set(&t.profile.system_version, "majorversion", "4");
         kv_set(&t.profile.system_version, "minorversion", "3");
     },
     kNoEdit, "rules", "oldest system", CheckVerdict::fail, "Please upgrade to VXM 5.0 first.", 1, 20},
    {"missing required image", [](PackageSpec& p) { p.files["rd.gz"] = PackageFile::absent(); }, kSampleAppliance,
     kNoEdit, "boot image", "rd.gz", CheckVerdict::fail, "required", 1, 19},
    {"image without a checksum line",
     [](PackageSpec& p) { p.checksum_names = {"zImage", "rd.gz", "hda1.tgz", "stage2", "VexaBootLoader.efi"}; },
     kSampleAppliance, kNoEdit, "checksum", "lines for grub_cksum.vexa", CheckVerdict::fail, "new list", 1, 16},
    {"wrong checksum", kSoundPackage, kSampleAppliance,
     [](const std::string& dir) { set_list_field(dir, "zImage", 0, "12345"); }, "checksum", "line 1: zImage",
     CheckVerdict::fail, "boot partition list: checksum: listed 12345, cksum gives ", 1, 21},
    {"wrong size", kSoundPackage, kSampleAppliance,
     [](const std::string& dir) { set_list_field(dir, "rd.gz", 1, "100"); }, "checksum", "line 2: rd.gz",
     CheckVerdict::fail, "size: listed 100, the file has 32768", 1, 21},
    {"wrong sample value", kSoundPackage, kSampleAppliance,
     [](const std::string& dir) { set_list_field(dir, "grub_cksum.vexa", 4, "1"); }, "checksum",
     "line 3: grub_cksum.vexa", CheckVerdict::fail, "sample value: listed 1, the file gives ", 1, 21},
    {"sample position below the file's size", kSoundPackage, kSampleAppliance,
     [](const std::string& dir) { set_list_field(dir, "zImage", 3, "10"); }, "checksum", "line 1: zImage",
     CheckVerdict::fail, "sample position: 10 is out of range", 1, 21},
    {"listed file missing", kSoundPackage, kSampleAppliance,
     [](const std::string& dir) { append_list_line(dir, "1 2 zImage.old 3 4"); }, "checksum", "line 7: zImage.old",
     CheckVerdict::fail, "file: zImage.old is missing", 1, 21},
    {"malformed line naming an image", kSoundPackage, kSampleAppliance,
     [](const std::string& dir) { append_list_line(dir, "1 2 rd.gz"); }, "checksum", "line 7", CheckVerdict::fail,
     "line: fewer than five fields", 1, 21},
    {"totals line off by one is not verified", [](PackageSpec& p) { p.checksum_totals = true; }, kSampleAppliance,
     break_totals, "checksum", "line 7: totals", CheckVerdict::note, "totals: the sum of sizes", 0, 0},
    {"archive's line is not verified without eMMC boot", kSoundPackage, kSampleAppliance,
     [](const std::string& dir) { set_list_field(dir, "hda1.tgz", 0, "1"); }, "checksum", "line 4: hda1.tgz",
     CheckVerdict::note, "not verified on this appliance: checksum", 0, 0},
    {"archive's line is verified with eMMC boot", kSoundPackage,
     [](PackageCheckTarget& t) { kv_set(&t.profile.vexainfo, "support_emmc_boot", "yes"); },
     [](const std::string& dir) { set_list_field(dir, "hda1.tgz", 0, "1"); }, "checksum", "line 4: hda1.tgz",
     CheckVerdict::fail, "boot partition list: checksum", 1, 21},
    {"noflashupdate leaves the lists unused", [](PackageSpec& p) { p.files["noflashupdate"] = PackageFile{}; },
     kSampleAppliance, [](const std::string& dir) { set_list_field(dir, "zImage", 0, "1"); }, "checksum",
     "line 1: zImage", CheckVerdict::note, "not verified on this appliance", 0, 0},
    {"loader without a checksum line",
     [](PackageSpec& p) { p.checksum_names = {"zImage", "rd.gz", "grub_cksum.vexa", "VexaBootLoader.efi"}; },
     kSampleAppliance, kNoEdit, "factory", "boot/grub/stage2", CheckVerdict::fail, "no checksum line names it", 1,
     21},
    {"loader line broken but the partition's GRUB is current", kSoundPackage,
     [](PackageCheckTarget& t) { t.profile.factory = sample_factory_partition(FactoryLayout::Grub, "2"); },
     [](const std::string& dir) { set_list_field(dir, "stage2", 0, "1"); }, "checksum", "line 5: stage2",
     CheckVerdict::note, "not verified on this appliance: checksum", 0, 0},
    {"loader line broken on a GRUB update", kSoundPackage, kSampleAppliance,
     [](const std::string& dir) { set_list_field(dir, "stage2", 0, "1"); }, "checksum", "line 5: stage2",
     CheckVerdict::fail, "factory boot/grub/ list: checksum", 1, 21},
    {"archive beyond the system partition", kSoundPackage,
     [](PackageCheckTarget& t) { t.profile.disks.at(0).size_kib = 8192; }, kNoEdit, "size", "system partition",
     CheckVerdict::fail, "do not fit /dev/md0", 1, 16},
    {"package larger than its volume", kSoundPackage,
     [](PackageCheckTarget& t) { t.profile.volumes.at(0).image_kib = 1024; }, kNoEdit, "size", "package on /volume1",
     CheckVerdict::fail, "does not fit", 1, 0},
    {"archive that outgrows the volume it is extracted on",
     [](PackageSpec& p) {
         // The archive holds 16 MiB but VERSION claims extractsize 1024 KiB; with 12000 KiB free
         // the staging row fails, while the next case, which keeps the computed 16384, expects the
         // archive to be moved instead.
         p.hda1_extracted_size = 16u << 20;
         p.version.extractsize = "1024";
     },
     [](PackageCheckTarget& t) { t.volume_free_kib = 12000; }, kNoEdit, "size", "staging", CheckVerdict::fail,
     "outgrows the volume", 1, 26},
    {"archive moved when the volume has no room", [](PackageSpec& p) { p.hda1_extracted_size = 16u << 20; },
     [](PackageCheckTarget& t) { t.volume_free_kib = 12000; }, kNoEdit, "size", "staging", CheckVerdict::ok,
     "moved as VexaUpgrade.tar.gz", 0, 0},
    {"package archives in the installation environment", kSoundPackage,
     [](PackageCheckTarget& t) {
         // initrd off marks the installation environment; with python_package set and only 10 KiB
         // free, the archives row fails with status 16.
         t.profile.initrd = false;
         t.profile.python_package = true;
         t.volume_free_kib = 10;
     },
     kNoEdit, "size", "package archives", CheckVerdict::fail, "no internal volume", 1, 16},
    {"BIOS image without its tool", [](PackageSpec& p) { p.files["afulnx_26_64"] = PackageFile::absent(); },
     kSampleAppliance, kNoEdit, "BIOS", "AMI", CheckVerdict::fail, "missing: afulnx_26_64", 1, 21},
    {"other vendor's tool missing", [](PackageSpec& p) { p.files["H2OFFT-Lx64"] = PackageFile::absent(); },
     kSampleAppliance, kNoEdit, "BIOS", "Insyde", CheckVerdict::note, "not this appliance's board", 0, 0},
    {"maker's board without its tool", [](PackageSpec& p) { p.files["H2OFFT-Lx64"] = PackageFile::absent(); },
     [](PackageCheckTarget& t) {
         // Another product name and an EFI factory partition turn the same missing tool that the
         // previous case only notes into a failure.
         t.profile.product_name = "Tavrenk\n";
         t.profile.factory = sample_factory_partition(FactoryLayout::Efi, "1");
     },
     kNoEdit, "BIOS", "Insyde", CheckVerdict::fail, "missing: H2OFFT-Lx64", 1, 21},
    {"no BIOS image", [](PackageSpec& p) { p.bios = PackageBios::none; }, kSampleAppliance, kNoEdit, "BIOS", "AMI",
     CheckVerdict::ok, "nothing to flash", 0, 0},
};

// gtest prints a parameter with this overload, so a failure shows the case's name rather than the
// struct's bytes.
void PrintTo(const CheckCase& c, std::ostream* out)
{
    *out << c.name;
}

// One line per row, section | item | value | verdict | detail; it is streamed after each
// expectation so a failure shows the whole report.
std::string describe(const PackageCheckReport& report)
{
    std::string text;
    for (const CheckRow& row : report.rows) {
        text += row.section + " | " + row.item + " | " + row.value + " | " +
                (row.verdict == CheckVerdict::ok ? "ok" : row.verdict == CheckVerdict::note ? "note" : "FAIL") +
                " | " + row.detail + "\n";
    }
    return text;
}

// Value-parameterized suite: each CheckCase in kCases becomes one test.
class PackageCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PackageCheck, ReportsTheRowAndTheStatus)
{
    const CheckCase& c = GetParam();
    ScratchDir scratch;
    PackageSpec pkg;
    // The order matters: the spec is edited before writing, the files after writing, and the
    // appliance after the release so a case could still change it.
    c.package(pkg);
    const std::string dir = scratch / "upd@te";
    std::string error;
    ASSERT_TRUE(write_package(dir, pkg, &error)) << error;
    c.edit(dir);
    PackageCheckTarget target;
    target.release = "6.1.0";
    c.appliance(target);

    PackageCheckReport report = check_package(dir, target);

    const CheckRow* row = report.find(c.section, c.item);
    ASSERT_NE(row, nullptr) << describe(report);
    EXPECT_EQ(row->verdict, c.verdict) << describe(report);
    EXPECT_NE(row->detail.find(c.detail), std::string::npos) << describe(report);
    EXPECT_EQ(package_check_exit_status(report), c.exit_status) << describe(report);
    const CheckRow* failure = report.first_failure();
    // The updater's status comes from the first failing row; no failing row counts as 0.
    EXPECT_EQ(failure == nullptr ? 0 : failure->code, c.code) << describe(report);
}

// gtest test names may hold only letters, digits and underscores, so every other character becomes
// '_': "sound package" gives sound_package; the case names must stay distinct after this mapping
// or instantiation fails.
INSTANTIATE_TEST_SUITE_P(Cases, PackageCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 // The cast to unsigned char keeps bytes above 127 valid input for
                                 // isalnum.
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// The command on a package directory: its exit status, and 2 for a command
// line it cannot use.
TEST(PackageCheckCommand, ExitStatus)
{
    ScratchDir scratch;
    const std::string sound = scratch / "sound";
    const std::string older = scratch / "older";
    PackageSpec pkg;
    ASSERT_TRUE(write_package(sound, pkg));
    // Both packages come from one spec object: older is the same spec with build number 5000.
    pkg.version.buildnumber = "5000";
    ASSERT_TRUE(write_package(older, pkg));
    // Exit status 0 for the sound package and 1 for the older build; with --install-env and system
    // version 5.2.4000 the older build passes; a missing directory and the --timeout and
    // --free-kib command lines give 2.
    struct {
        std::vector<std::string> args;
        int status;
    } const cases[] = {
        {{"--package", sound}, 0},
        {{"--package", older}, 1},
        {{"--package", older, "--install-env", "--system-version", "5.2.4000"}, 0},
        {{"--package", scratch / "none"}, 2},
        {{"--package", sound, "--timeout", "5"}, 2},
        {{"--package", sound, "--free-kib", "5"}, 2},
    };
    for (const auto& c : cases) {
        // The last argument is streamed to tell the cases apart.
        EXPECT_EQ(command_check(c.args), c.status) << c.args.back();
    }
}

}  // namespace
