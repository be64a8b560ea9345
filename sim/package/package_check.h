// Judging an update package without running it: what the updater would say
// of it on a given appliance. The VERSION keys and the version rules against
// the appliance's system, the boot images the install needs, every line of
// "checksum.vexa" against its file, the sizes against the appliance's volume
// and system partition, and the BIOS and boot loader files of each board
// kind. The rules are the updater's own functions wherever they can be
// called on plain inputs.
#pragma once
#include "sim/appliance/appliance_profile.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace applsim {

enum class CheckVerdict {
    ok,    // what the updater needs, as it needs it
    note,  // missing or different, but nothing the updater uses on this appliance
    fail,  // the updater would refuse the package, or fail with it
};

struct CheckRow {
    std::string section;  // "VERSION", "rules", "size", "boot image", "checksum", "factory", "BIOS"
    std::string item;
    std::string value;    // what the package (or the appliance) has
    CheckVerdict verdict = CheckVerdict::ok;
    std::string detail;   // the rule, or for a difference: the field, what is listed and what is there
    int code = 0;         // a failing row: the updater's exit status (0: the updater never gets to run)
};

struct PackageCheckReport {
    // In the order the updater meets what they check, so that the first
    // failing row is the one that would end the run.
    std::vector<CheckRow> rows;

    const CheckRow* first_failure() const;
    // The first row of `section` whose item starts with `item`; null when none.
    const CheckRow* find(const std::string& section, const std::string& item) const;
};

// The appliance a package is judged against.
struct PackageCheckTarget {
    ApplianceProfile profile = sample_profile();
    // Space left on /volume1 once the package is on it. None: at most the
    // volume image's size less the package's, unknown for a bound directory.
    std::optional<uint64_t> volume_free_kib;
    // The kernel the appliance runs on (uname's machine and release), which
    // picks the BIOS tool and drivers.
    std::string machine = "x86_64";
    std::string release;
};

// The target for `profile` on this machine's kernel (the simulated appliance
// runs on it).
PackageCheckTarget package_check_target(const ApplianceProfile& profile);

// Reads the package in `dir`; changes nothing in it.
PackageCheckReport check_package(const std::string& dir, const PackageCheckTarget& target);

void print_package_check(FILE* out, const PackageCheckReport& report);

// 0 when no row fails, 1 when the updater would refuse the package or fail
// with it.
int package_check_exit_status(const PackageCheckReport& report);

}  // namespace applsim
