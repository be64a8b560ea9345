// Whether the package's root file system fits the system partition, as the
// real updater decides it in a simulated appliance: the size of /dev/md0 on
// RAID models, the partition tool's lines for /dev/sda on disk models.
//
// The packages here are for another model: an archive that fits passes the
// capacity rule and is then refused as for another model (12), one that
// does not fit is refused for space (16) before the model is looked at.
#include "scenario.h"

#include <string>

using namespace applsim;
using namespace scenario;

namespace {

constexpr const char* kOtherModel = "vexacorp_x86_vs3000";
constexpr int kFits = 12;
constexpr int kTooLarge = 16;

ApplianceProfile small_profile()
{
    ApplianceProfile profile = sample_profile();
    profile.boot.present = false;
    profile.factory.present = false;
    return profile;
}

PackageSpec package_of_extract_size(uint64_t extract_kib)
{
    PackageSpec pkg = noflash_package();
    pkg.hda1_extracted_size = 64 * 1024;
    pkg.version.unique = kOtherModel;
    pkg.version.extractsize = std::to_string(extract_kib);
    return pkg;
}

void set_extract_size(Appliance& appliance, uint64_t extract_kib)
{
    PackageSpec pkg = package_of_extract_size(extract_kib);
    ASSERT_TRUE(appliance.write_file(std::string(kPackageDir) + "/VERSION", package_version_text(pkg.version)));
}

RunResult run_analysis(Appliance& appliance)
{
    forget_run_files(appliance);
    return appliance.run(updater_request());
}

void expect_capacity_answer(const RunResult& r, int code)
{
    expect_refused(r, code, code == kTooLarge ? kSystemPartitionSentence : nullptr);
    if (code == kFits) {
        EXPECT_TRUE(logged(r, "Org Unique = [vexacorp_x86_vs2000], New Unique=[vexacorp_x86_vs3000]"));
        EXPECT_TRUE(r.syslog_matching("System Partition is not sufficient").empty());
    }
}

}  // namespace

// /dev/md0 of exactly 32 MiB: the archive fits while the partition holds it
// and 10240 KiB more.
TEST(Capacity, RaidSystemDeviceOfExactSize)
{
    ApplianceProfile profile = small_profile();
    profile.disks[0].size_kib = 32768;
    auto appliance = make_appliance(profile);
    ASSERT_NE(appliance, nullptr);
    put_package(*appliance, package_of_extract_size(0));

    struct Case {
        uint64_t extract_kib;
        int code;
        const char* log;
    };
    const Case cases[] = {
        {0, kFits, nullptr},
        {32768 - 10240, kFits, nullptr},
        {32768 - 10240 + 1, kTooLarge, "System Partition is not sufficient. (32768 < 32769)"},
        {32768, kTooLarge, "System Partition is not sufficient. (32768 < 43008)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extract_kib);
        set_extract_size(*appliance, c.extract_kib);
        RunResult r = run_analysis(*appliance);
        expect_capacity_answer(r, c.code);
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(r, c.log));
        }
        // A RAID model never asks the partition tool.
        EXPECT_FALSE(r.calls.contains("sfdisk"));
    }
}

namespace {

std::string partition_line(int number, unsigned long long start, unsigned long long sectors)
{
    return standin_sfdisk_line("/dev/sda" + std::to_string(number), start, sectors, 0x83, "Linux");
}

// How the partition tool's stand-in answers for /dev/sda.
struct Tool {
    std::string part1;  // empty: the stand-in's default line
    std::string part3;  // empty: default; "-": no such partition
    std::optional<std::string> output;  // replaces every answer
    int exit_code = 0;
};

Tool layout(std::string part1, std::string part3)
{
    Tool tool;
    tool.part1 = std::move(part1);
    tool.part3 = std::move(part3);
    return tool;
}

Tool printing(std::string output, int exit_code = 0)
{
    Tool tool;
    tool.output = std::move(output);
    tool.exit_code = exit_code;
    return tool;
}

StandinBehaviour behaviour_of(const Tool& tool)
{
    StandinBehaviour b;
    b.exit_code = tool.exit_code;
    if (tool.output) {
        b.output = *tool.output;
        b.has_output = true;
    }
    if (!tool.part1.empty()) {
        b.extra.emplace_back("part1", tool.part1);
    }
    if (tool.part3 == "-") {
        b.extra.emplace_back("part3", "");
    } else if (!tool.part3.empty()) {
        b.extra.emplace_back("part3", tool.part3);
    }
    return b;
}

struct DiskCase {
    const char* what;
    Tool tool;
    uint64_t extract_kib;
    int code;
    std::vector<std::string> logs;
    std::vector<std::string> absent;  // texts no syslog line may hold
};

// Partition 3 of the old layouts starts beyond this sector when the
// system partition can grow into the space before it.
constexpr unsigned long long kResizeLimit = 1333331;

}  // namespace

// A disk model: partition 1 of /dev/sda is the system partition, counted
// with the fixed resized capacity when it has one of the two old sizes and
// partition 3 leaves it room to grow.
TEST(Capacity, DiskModelPartitionLayouts)
{
    ApplianceProfile profile = small_profile();
    kv_set(&profile.vexainfo, "supportraid", "no");
    profile.disks.clear();
    auto appliance = make_appliance(profile);
    ASSERT_NE(appliance, nullptr);
    put_package(*appliance, package_of_extract_size(0));

    const std::string resized_a = partition_line(1, 63, 530082);
    const std::string resized_b = partition_line(1, 63, 273042);
    const std::string far_3 = partition_line(3, kResizeLimit + 1, 1000000);
    const std::string at_limit_3 = partition_line(3, kResizeLimit, 1000000);
    const std::string not_resizeable = "System Partition is not resizeable.";
    const std::string sda1_failed = "RCPartitionConfigs(/dev/sda1) failed";
    const DiskCase cases[] = {
        // The stand-in's default: 4980480 sectors, partition 3 far out but
        // partition 1 of no old size.
        {"default layout, fits", Tool(), 2490240 - 10240, kFits, {}, {not_resizeable}},
        {"default layout, one KiB too many", Tool(), 2490240 - 10240 + 1, kTooLarge,
         {"System Partition is not sufficient. (2490240 < 2490241)"}, {}},
        {"old size 530082, resizable, fits", layout(resized_a, far_3), 361431 - 10240, kFits, {}, {not_resizeable}},
        {"old size 530082, resizable, one KiB too many", layout(resized_a, far_3), 361431 - 10240 + 1, kTooLarge,
         {"System Partition is not sufficient. (361431 < 361432)"}, {}},
        {"old size 273042, resizable", layout(resized_b, far_3), 361431 - 10240, kFits, {}, {}},
        {"old size, partition 3 at the limit: half the sectors, fits", layout(resized_a, at_limit_3), 265041 - 10240,
         kFits, {not_resizeable + " (1333331)"}, {}},
        {"old size, partition 3 at the limit: one KiB too many", layout(resized_a, at_limit_3), 265041 - 10240 + 1,
         kTooLarge, {not_resizeable + " (1333331)", "System Partition is not sufficient. (265041 < 265042)"}, {}},
        {"one sector above the old size: not resizable, silently", layout(partition_line(1, 63, 530083), far_3),
         265041 - 10240 + 1, kTooLarge, {"System Partition is not sufficient. (265041 < 265042)"},
         {not_resizeable}},
        // What the tool prints is outside input: a line that cannot be read
        // leaves the capacity unknown, never a crash or a guess. (The tool
        // failing for partition 1 or 3 is a row of the capacity faults.)
        {"no type name", printing("/dev/sda1 2048 4982527 4980480 fd"), 0, kTooLarge, {sda1_failed}, {}},
        {"no type name, line ended", printing("/dev/sda1 2048 4982527 4980480 fd\n"), 0, kTooLarge, {sda1_failed},
         {}},
        {"device word beyond the line buffer", printing(std::string(300, 'd') + " 2048 4982527 4980480 fd Linux\n"),
         0, kTooLarge, {sda1_failed}, {}},
        {"negative size", printing("/dev/sda1 2048 4982527 -4980480 fd Linux\n"), 0, kTooLarge, {sda1_failed}, {}},
        {"words that are no numbers: size 0", printing("/dev/sda1 start end size fd Linux\n"), 0, kTooLarge,
         {"System Partition is not sufficient. (0 < 10240)"}, {}},
        {"binary output", printing(std::string("\x01\x02\xff\x00\x7f \t\x80", 8) + "\n"), 0, kTooLarge,
         {sda1_failed}, {}},
        // A size beyond 64 bits is held at the largest one, which has room.
        {"size beyond 64 bits", printing("/dev/sda1 2048 4982527 99999999999999999999999 fd Linux\n"), 0, kFits,
         {}, {}},
        // Only the first line counts; the tool's further output must not
        // block it (or the updater) on a full pipe.
        {"first line followed by 1 MiB", printing(partition_line(1, 2048, 4980480) + std::string(1 << 20, 'x')),
         0, kFits, {}, {}},
    };
    for (const DiskCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(appliance->configure("sfdisk", behaviour_of(c.tool)));
        set_extract_size(*appliance, c.extract_kib);
        RunResult r = run_analysis(*appliance);
        ASSERT_FALSE(r.timed_out) << r.describe();
        expect_capacity_answer(r, c.code);
        for (const std::string& log : c.logs) {
            EXPECT_TRUE(logged(r, log));
        }
        for (const std::string& text : c.absent) {
            EXPECT_TRUE(r.syslog_matching(text).empty()) << text;
        }
    }

    {
        SCOPED_TRACE("how the tool is asked");
        ASSERT_TRUE(appliance->configure("sfdisk", StandinBehaviour{}));
        set_extract_size(*appliance, 0);
        RunResult r = run_analysis(*appliance);
        expect_capacity_answer(r, kFits);
        std::vector<std::vector<std::string>> argvs;
        for (const StandinCall& call : r.calls["sfdisk"]) {
            argvs.push_back(call.argv);
        }
        const std::vector<std::vector<std::string>> expected = {
            {"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"},
            {"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"},
        };
        EXPECT_EQ(argvs, expected);
    }
}
