// Failure handling of the system partition capacity: a capacity that cannot
// be determined is an archive that does not fit (code 16 and its sentence).
#include "tests/faults/matrix.h"

using namespace applsim;

namespace faults {
namespace {

// The user-facing sentence every row of this table expects, the same one given when the archive
// does not fit.
constexpr const char* kSentence =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";

// Appends the analysis failure line and the final failure line after each row's own lines. Rows
// therefore list only their specific lines, and every row ends with code 16 at 'A' with the backup
// left.
Expect does_not_fit(std::vector<std::string> logged)
{
    logged.push_back("fail to analyze, error = 16, *");
    logged.push_back("Failed to accomplish the update! (errno = 16)");
    return {.code = 16, .stage = 'A', .logged = std::move(logged), .sentence = kSentence, .backup_left = true};
}

void disk_model(Setup& s)
{
    // Marking the model as non-RAID and removing /dev/md0 makes the capacity come from partition
    // queries instead of the RAID device.
    kv_set(&s.profile.vexainfo, "supportraid", "no");
    s.profile.disks.clear();
}

std::vector<Row> rows()
{
    return table(
        6, "capacity", noflash_setup,
        {
            {"RAID system device cannot be opened", "RAID model without /dev/md0",
             [](Setup& s) { s.profile.disks.clear(); },
             [] {
                 Expect e = does_not_fit({"Failed to open [/dev/md0]"});
                 // A RAID model never asks the partition tool.
                 e.also = [](const Appliance&, const RunResult& r, std::vector<std::string>& findings) {
                     // Passing the RAID row also requires the partition tool never to appear among
                     // the recorded calls.
                     if (r.calls.contains("sfdisk")) {
                         findings.push_back("sfdisk was asked");
                     }
                 };
                 return e;
             }()},
            {"size request refused", "/dev/md0 is a character device (like /dev/null), not a block device",
             [](Setup& s) {
                 s.profile.disks.clear();
                 // /dev/md0 exists but as a character node, so opening it succeeds and only the
                 // BLKGETSIZE64 size request fails.
                 s.profile.null_nodes = {"/dev/md0"};
             },
             does_not_fit({"Failed to ioctl get size [BLKGETSIZE64]"})},
            {"partition query of /dev/sda1 fails", "disk model; sfdisk exits 1 and prints nothing",
             [](Setup& s) {
                 disk_model(s);
                 StandinBehaviour failing;
                 failing.exit_code = 1;
                 failing.has_output = true;
                 s.tool("sfdisk", failing);
             },
             does_not_fit({"RCPartitionConfigs(/dev/sda1) failed"})},
            {"partition query of /dev/sda3 fails", "disk model; partition 1 of an old size, no partition 3: counted "
                                                   "as not resizable, at half its sectors",
             [](Setup& s) {
                 disk_model(s);
                 // Partition 1 has 530082 sectors, and the row describes it as counted at half its
                 // sectors: 265041.
                 s.tool_control("sfdisk", "part1", standin_sfdisk_line("/dev/sda1", 63, 530082, 0x83, "Linux"));
                 s.tool_control("sfdisk", "part3", "");
                 // The extract size is 265041 - 10240 + 1 = 254802, and the expected log compares
                 // 265041 < 265042. So 10240 on top of the extract size makes it exceed the
                 // capacity by exactly one.
                 s.package.version.extractsize = std::to_string(265041 - 10240 + 1);
             },
             does_not_fit({"RCPartitionConfigs(/dev/sda3) failed",
                           "System Partition is not sufficient. (265041 < 265042)"})},
        });
}

}  // namespace

FAULT_TABLE(CapacityFaults, rows);

}  // namespace faults
