// The fault matrix: every row of the updater's failure tables tried in a
// simulated appliance. A row injects its fault through the simulator (a
// stand-in's exit code, a missing or unreadable file, a full volume, a held
// lock, a failing mount, a companion, a system call of the program answered
// with an error or a short count), runs the real updater, or the probe
// for the operations whose failures a whole run cannot show one by one, and
// checks the row's code, stage, log lines and message. After every run one
// helper checks what must hold whatever failed (check_invariants).
//
// Each table is a parameterised test with one instance per row, so that
// CTest runs the rows side by side. With FAULT_REPORT=<path> in the
// environment every row appends one line to that file; scripts/fault-report.sh
// turns the lines into docs/fault-matrix.md.
#pragma once
#include "sim/appliance/appliance.h"
#include "sim/appliance/syscall_supervisor.h"
#include "sim/package/package_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace faults {

using applsim::kBackupFolder;
using applsim::kPackageDir;
inline constexpr const char* kInstallFlag = "/proc/sys/kernel/vexa_install_flag";
// What an earlier failed run left in "vexab@ckup" (Setup::seed_backup_folder).
inline const std::string kEarlierBackupFile = std::string(kBackupFolder) + "/left-by-an-earlier-run";

// What a row's run starts from; each table gives its own base and a row
// changes what it injects.
struct Setup {
    applsim::ApplianceProfile profile = applsim::sample_profile();
    PackageSpec package;
    bool with_package = true;  // written to kPackageDir before the run
    std::map<std::string, StandinBehaviour> tools;
    // Host-side changes after the package is written, before the run.
    std::vector<std::function<void(applsim::Appliance&)>> before_run;
    applsim::RunRequest request = applsim::updater_request(kPackageDir);
    // A folder left by an earlier failed run, so that a row shows whether
    // this run removed it.
    bool seed_backup_folder = true;

    void args(std::vector<std::string> a) { request.args = std::move(a); }
    void companion(applsim::CompanionRequest c) { request.companions.push_back(std::move(c)); }
    void wrap(const std::string& tool) { profile.wrapped_tools.push_back(tool); }
    void tool(const std::string& name, StandinBehaviour behaviour) { tools[name] = std::move(behaviour); }
    void tool_exits(const std::string& name, int code);
    void tool_control(const std::string& name, const std::string& key, const std::string& value);
    void file(const std::string& path, const std::string& content, mode_t mode = 0644);
    // The probe in the package directory (or "/" without a package) runs
    // `steps` instead of the updater.
    void probe(std::vector<std::string> steps);
    void then(std::function<void(applsim::Appliance&)> change) { before_run.push_back(std::move(change)); }
    // A system call of the program answered by the simulator instead of the
    // kernel (sim/appliance/syscall_supervisor.h).
    void answer(applsim::SyscallRule rule) { request.syscall_rules.push_back(std::move(rule)); }
};

// What a partition holds after the run, compared byte for byte with the
// content read back before it.
enum class Content {
    Old,    // as before the run
    New,    // as a complete update writes it
    Mixed,  // neither: only where the table itself leaves it so (see `mixed_why`)
};

struct Expect {
    // The updater's exit status and final progress record; a probe row
    // leaves `stage` 0 and names its steps' results in `probe` instead.
    int code = 0;
    char stage = 0;
    // The final record as "<stage>:<number>" when it is not the stage with
    // the negated code; "none" when no record can be read.
    std::string record{};
    std::vector<std::string> probe{};  // the probe's "<step> <result>" lines, in this order
    // Syslog texts that must appear in this order, with a "file:line " head
    // removed and a "name(line): " head read as "name(): "; a "*" stands for
    // any run of characters.
    std::vector<std::string> logged{};
    std::vector<std::string> not_logged{};  // parts no line may hold
    // The message file's sentence (extramsg); nullopt: no message file.
    std::optional<std::string> sentence{};
    // When set, a failed run's update log names this many upgrades ("Upgrade
    // from version ...") and ends with the run's failure line.
    std::optional<size_t> update_log_upgrades{};

    // Invariants the table can change for its row.
    Content boot = Content::Old;
    Content factory = Content::Old;
    std::string mixed_why{};
    std::function<applsim::ImageTree(const applsim::Appliance&, applsim::ImageTree)> boot_mixed{};
    std::function<applsim::ImageTree(const applsim::Appliance&, applsim::ImageTree)> factory_mixed{};
    bool backup_left = false;                   // "vexab@ckup" on the volume after the run
    std::vector<std::string> foreign_mounts{};  // mounts the injection itself made and left
    int semaphore = 1;                          // the boot semaphore's value, where it exists
    int install_raised = 0;                     // raises of the install count left unlowered

    // Further checks of the row; each failed one is a text in `findings`.
    std::function<void(const applsim::Appliance&, const applsim::RunResult&, std::vector<std::string>& findings)>
        also{};
};

struct Row {
    std::string name{};   // the situation of the failure table
    std::string fault{};  // how it is injected here, for the report
    std::function<void(Setup&)> inject{};
    Expect expect{};
    // Why the fault cannot be made on this machine; such a row is reported,
    // never run and never faked inside the product.
    std::string unreachable{};
    // Why no input can lead to the row at all (the program's own logic rules
    // it out); such a row is reported as unreachable by construction.
    std::string impossible{};

    // Filled by table().
    std::string table{};
    int table_order = 0;
    int index = 0;
    std::function<Setup()> base{};
};

// A run the eligibility analysis refuses with `code`: `logged` followed by the
// analysis' failure line and the run's, final record A:-code, the seeded
// "vexab@ckup" left alone, and `sentence` as the message (nullopt: none).
Expect refused_by_analysis(int code, std::vector<std::string> logged,
                           std::optional<std::string> sentence = std::nullopt);

// The rows of one failure table, numbered in order; `order` places the table
// in the report.
std::vector<Row> table(int order, const std::string& name, std::function<Setup()> base, std::vector<Row> rows);

// Builds the appliance, injects, runs, checks the row and the invariants,
// and reports the row.
void run_row(const Row& row);

// The partitions as they were before the run (nullopt: no such partition, or
// none that can be read back).
struct Before {
    std::optional<applsim::ImageTree> boot;
    std::optional<applsim::ImageTree> factory;
    bool leave_list = false;  // the run was told to keep the boot partition's list (-r)
};

// What must hold after every run, whatever the row: each partition byte for
// byte its old or its new content (or what the row declares the table leaves),
// nothing of the run mounted, the boot semaphore free, the install count back
// at its start, "vexab@ckup" present or removed as the table says, no process
// of the run left, no rollback that failed to restore an image. Adds a text to
// `findings` for each that does not hold and returns what it saw, for the
// report.
std::string check_invariants(const Row& row, const applsim::Appliance& appliance, const applsim::RunResult& result,
                             const Before& before, std::vector<std::string>& findings);

// Partition contents as a complete update leaves them.
applsim::ImageTree new_boot_partition(const applsim::Appliance& appliance, const applsim::ImageTree& old,
                                      bool leave_list);
applsim::ImageTree new_factory_partition(const applsim::Appliance& appliance, applsim::ImageTree old);

// Common bases.
Setup noflash_setup();  // a valid package that leaves the boot media alone
Setup flash_setup();    // a package that rewrites the boot media (no BIOS image)
Setup probe_setup();    // the probe on an appliance without disks

// Injections several tables share.
// The package list's lines naming `name` get a checksum the file does not
// have, so the images (or the loader) written from them never verify.
void spoil_package_checksum(Setup& s, const std::string& name);
// An installed build below the GRUB boards' threshold: every attempt at the
// factory partition rewrites its loader.
void old_installed_build(Setup& s);
// The package's four announced extract sizes (KiB).
void announce_sizes(Setup& s, const std::string& archive, const std::string& packages, const std::string& indexdb,
                    const std::string& image);
// A running system with the version record `major`.`minor`.
void running_version(Setup& s, const std::string& major, const std::string& minor);
// The installation environment (no "/initrd").
void installation_environment(Setup& s);
// A disk model (no RAID) whose system partition /dev/sda1 holds no file system.
void unmountable_disk_model(Setup& s);

std::string row_test_name(const ::testing::TestParamInfo<Row>& info);
void PrintTo(const Row& row, std::ostream* os);

}  // namespace faults

// One parameterised test per failure table, one instance per row.
#define FAULT_TABLE(Suite, rows_function)                                                      \
    class Suite : public ::testing::TestWithParam<::faults::Row> {};                            \
    TEST_P(Suite, Row) { ::faults::run_row(GetParam()); }                                       \
    INSTANTIATE_TEST_SUITE_P(Rows, Suite, ::testing::ValuesIn(rows_function()), ::faults::row_test_name)
