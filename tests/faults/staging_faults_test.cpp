// Failure table of the patch staging: where the root-filesystem archive is
// moved instead of extracted, and the failures that end the run with code 26
// after the staged files are removed.
#include "tests/faults/matrix.h"

#include <cerrno>
#include <sys/syscall.h>

#include <csignal>
#include <memory>

using namespace applsim;

namespace faults {
namespace {

const char* const kStagedNames[] = {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradePackages",
                                    "VexaUpgradeIndexdb.tgz", "VexaUpgradeVexahdpackImg.tgz"};

// The names the staging left on /volume1, as "name name ...".
std::function<void(const Appliance&, const RunResult&, std::vector<std::string>&)> staged(std::vector<std::string> want)
{
    return [want](const Appliance& a, const RunResult&, std::vector<std::string>& findings) {
        std::vector<std::string> found;
        for (const char* name : kStagedNames) {
            if (a.exists(std::string("/volume1/") + name)) {
                found.push_back(name);
            }
        }
        if (found != want) {
            findings.push_back("staged " + ::testing::PrintToString(found) + ", not " + ::testing::PrintToString(want));
        }
    };
}

constexpr const char* kFailed = "Fail to move/extract hda1 and packages!!";

// Files an earlier staging left under every staged name: a failed staging
// takes them off the volume too.
void earlier_staging(Setup& s)
{
    for (const char* name : kStagedNames) {
        std::string inside = std::string(name) == "VexaUpgradePackages" ? "/old.spk" : "";
        s.then([name, inside](Appliance& a) {
            ASSERT_TRUE(a.write_file(std::string("/volume1/") + name + inside, "from an earlier run\n"));
        });
    }
}

// A staging that failed on the root-filesystem archive: nothing staged is
// left, the package archives stay in the package, and the run ends as a
// failed update without a rollback (the package leaves the boot media alone).
Expect archive_failed(std::vector<std::string> logged)
{
    logged.push_back(kFailed);
    logged.push_back("Failed to accomplish the update! (errno = 26)");
    return {.code = 26,
            .stage = 'C',
            .logged = std::move(logged),
            .not_logged = {"Restoring"},
            .update_log_upgrades = 1,
            .also = [](const Appliance& a, const RunResult& r, std::vector<std::string>& findings) {
                staged({})(a, r, findings);
                for (const char* name : {"hda1.tgz", "packages", "indexdb.tgz", "vexahdpack_img.tgz"}) {
                    if (!a.exists(std::string(kPackageDir) + "/" + name)) {
                        findings.push_back(std::string(name) + " left the package");
                    }
                }
            }};
}

// The root-filesystem archive moved as it was, not extracted: the row reads
// the package's archive before the run and compares it after.
struct MovedArchive {
    std::shared_ptr<std::optional<std::string>> before = std::make_shared<std::optional<std::string>>();

    void read(Setup& s) const
    {
        s.then([held = before](Appliance& a) {
            *held = a.read_file(std::string(kPackageDir) + "/hda1.tgz");
            ASSERT_TRUE(held->has_value());
        });
    }
    void check(const Appliance& a, std::vector<std::string>& findings) const
    {
        if (a.read_file("/volume1/VexaUpgrade.tar.gz") != *before) {
            findings.push_back("VexaUpgrade.tar.gz is not the package's hda1.tgz");
        }
        if (a.exists(std::string(kPackageDir) + "/hda1.tgz")) {
            findings.push_back("hda1.tgz is still in the package");
        }
        if (a.exists("/volume1/VexaUpgrade.tar")) {
            findings.push_back("VexaUpgrade.tar was extracted");
        }
    }
};

// The rule counted from the staging's look for the root-filesystem archive
// on: the calls before it belong to earlier stages.
SyscallRule after_archive_check(SyscallRule rule)
{
    return after_call(std::move(rule), stat_calls(), std::string(kPackageDir) + "/hda1.tgz");
}

// xz stalls far beyond the run's time-out, so that only the updater's own
// handling of its extraction child can end the run in time.
void stall_xz(Setup& s)
{
    s.wrap("/usr/bin/xz");
    StandinBehaviour stuck;
    stuck.delay_ms = 120000;
    s.tool("xz", stuck);
    s.request.timeout_ms = 30000;
}

std::vector<Row> rows()
{
    MovedArchive zero_sizes;
    MovedArchive short_of_room;
    return table(
        8, "staging", noflash_setup,
        {
            {"extract sizes add up to 0 or less", "every announced size is 0",
             [zero_sizes](Setup& s) {
                 announce_sizes(s, "0", "0", "0", "0");
                 zero_sizes.read(s);
             },
             {.code = 0,
              .stage = 'R',
              .logged = {"Bad parameters 0", "Move hda1.tgz to VexaUpgrade.tar.gz"},
              .also =
                  [zero_sizes](const Appliance& a, const RunResult& r, std::vector<std::string>& findings) {
                      staged({"VexaUpgrade.tar.gz", "VexaUpgradePackages", "VexaUpgradeIndexdb.tgz",
                              "VexaUpgradeVexahdpackImg.tgz"})(a, r, findings);
                      zero_sizes.check(a, findings);
                  }}},
            {"statfs of the volume fails", "-v names /volume9, which does not exist (the move that follows fails)",
             [](Setup& s) { s.args({"-v", "/volume9"}); },
             {.code = 26,
              .stage = 'C',
              .logged = {"Failed to statfs /volume9 [No such file or directory]", "Move hda1.tgz to VexaUpgrade.tar.gz",
                         "UPDTExecute(/bin/mv -f '/volume1/upd@te'/hda1.tgz '/volume9'/VexaUpgrade.tar.gz) fail.",
                         kFailed},
              // The run's backup folder would be /volume9/vexab@ckup; the
              // earlier one on /volume1 is not the run's to remove.
              .backup_left = true}},
            {"not enough free space", "sizes of 1164 KiB announced; /volume1 has 11403 KiB free",
             [short_of_room](Setup& s) {
                 announce_sizes(s, "1024", "100", "20", "20");
                 s.profile.volumes[0].image_kib = 65536;
                 s.request.free_kib["/volume1"] = 1164 + 10239;
                 short_of_room.read(s);
             },
             {.code = 0,
              .stage = 'R',
              .logged = {"Require 11404 KB > free space 11403 KB", "Move hda1.tgz to VexaUpgrade.tar.gz"},
              .also = [short_of_room](const Appliance& a, const RunResult&,
                                      std::vector<std::string>& findings) { short_of_room.check(a, findings); }}},
            {"move of hda1.tgz fails", "mv exits 1 (announced sizes 0); files of an earlier staging are on the volume",
             [](Setup& s) {
                 announce_sizes(s, "0", "0", "0", "0");
                 s.wrap("/bin/mv");
                 s.tool_exits("mv", 1);
                 earlier_staging(s);
             },
             // The helper's line of a command that exits non-zero, then the
             // staging's own.
             archive_failed({"UPDTExecute(): failed to execute cmd=[/bin/mv -f '/volume1/upd@te'/hda1.tgz "
                             "'/volume1'/VexaUpgrade.tar.gz], ret = 1",
                             "UPDTExecute(/bin/mv -f '/volume1/upd@te'/hda1.tgz '/volume1'/VexaUpgrade.tar.gz) fail."})},
            {"fork fails", "the first fork() after the staging looked for hda1.tgz fails with EAGAIN",
             [](Setup& s) { s.answer(after_archive_check(fail_call("fork", {SYS_clone}, EAGAIN))); },
             {.code = 26,
              .stage = 'C',
              .logged = {"Decompress hda1.tgz to VexaUpgrade.tar", "fork error, errno=Resource temporarily unavailable",
                         "HALCProcFork fail*", kFailed},
              .also = staged({})}},
            {"xz fails",
             "xz exits 1; files of an earlier staging are on the volume; also the run sequence's \"staging fails, "
             "boot media left alone\"",
             [](Setup& s) {
                 s.wrap("/usr/bin/xz");
                 s.tool_exits("xz", 1);
                 earlier_staging(s);
             },
             archive_failed({"UPDTExecute(): failed to execute cmd=[/usr/bin/xz -cd '/volume1/upd@te/hda1.tgz' > "
                             "'/volume1/VexaUpgrade.tar'], ret = 1",
                             "UPDTExecute(/usr/bin/xz -cd '/volume1/upd@te/hda1.tgz' > '/volume1/VexaUpgrade.tar') "
                             "fail."})},
            {"package move fails", "mv fails on its second call (indexdb.tgz)",
             [](Setup& s) {
                 s.wrap("/bin/mv");
                 StandinBehaviour second;
                 second.fail_on_call = 2;
                 s.tool("mv", second);
             },
             {.code = 0,
              .stage = 'R',
              .logged = {"mv indexdb.tgz to /volume1/VexaUpgradeIndexdb.tgz fail.",
                         "Congratulations!! The update has been completed!!"},
              .also = staged({"VexaUpgrade.tar", "VexaUpgradePackages", "VexaUpgradeVexahdpackImg.tgz"})}},
            {"extraction child ended by a signal",
             "the updater's extraction child is killed while xz stalls (known departure: code 26, never a hang)",
             [](Setup& s) {
                 stall_xz(s);
                 s.companion(signal_forked_copy("updater", SIGKILL, "/volume1/VexaUpgrade.tar"));
             },
             {.code = 26,
              .stage = 'C',
              .logged = {"extraction child * ended by signal 9", kFailed},
              .also = staged({})}},
            {"extraction child cannot be waited for",
             "waitid() on the extraction child fails with ECHILD while xz stalls, so that only the kill of "
             "its process group ends the run (known departure: code 26, never a hang)",
             [](Setup& s) {
                 stall_xz(s);
                 s.answer(fail_call("waitid", {SYS_waitid}, ECHILD));
             },
             {.code = 26,
              .stage = 'C',
              .logged = {"Decompress hda1.tgz to VexaUpgrade.tar",
                         "cannot wait for extraction child * [No child processes]", kFailed},
              .also = staged({})}},
        });
}

}  // namespace

FAULT_TABLE(StagingFaults, rows);

}  // namespace faults
