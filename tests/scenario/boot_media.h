// Shared pieces of the boot media scenarios: the package that rewrites the
// boot media, the partitions' expected contents, and what must hold after
// every run that touched the boot device.
#pragma once
#include "scenario.h"
#include "tests/support/boot_device.h"
#include "tests/support/image_tree.h"

#include <string>

namespace scenario {

// A package that rewrites the boot media and carries no BIOS image, so a
// run pauses only before its verification.
PackageSpec flash_package();

// A boot-loader script that returns only once another program's mount of
// the boot partition is in use (busy_mount_on_record): the program that
// the boot partition steps then find in their way.
inline constexpr const char* kWaitForMountInUse = "until [ -e /tmp/bootmnt.in-use ]; do sleep 0.01; done\n";

// The board's installed AMI BIOS, ROM ID 205, is older than the package's
// image, so a run with an AMI package flashes it; false when the tool's
// control cannot be written.
bool install_older_ami_bios(applsim::Appliance& appliance);

using test_support::package_file;
// The package list's line for the file `name` (its third word is `name`
// exactly), with its newline, or nothing when there is none: what a row
// expects is named, not worked out the way the install picks lines.
std::string package_line(const applsim::Appliance& appliance, const std::string& name);

// The boot partition as a complete install of the appliance's package
// leaves it, starting from `before`: the package's images, its lines for
// them as the list, the program, VERSION and the archive gone.
applsim::ImageTree installed_boot_partition(const applsim::Appliance& appliance, applsim::ImageTree before);

// The factory partition as a complete install leaves it, starting from
// `before`: the board's loader from the package (GRUB's stage2, or the EFI
// loader on an EFI board) with its line as the loader's list, and the
// package's GRUB_VER.
applsim::ImageTree installed_factory_partition(const applsim::Appliance& appliance, applsim::ImageTree before);

using test_support::tree_differences;

using test_support::expect_boot_device_released;

}  // namespace scenario
