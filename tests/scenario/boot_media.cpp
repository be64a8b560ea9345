/*
 * Builds what the boot media scenarios expect: a package without a BIOS image, an older AMI BIOS
 * on the board, and the boot and factory partition trees a complete install leaves. Those trees
 * are worked out from the package's own files and checksum list lines. Each tree helper takes the
 * pre-run tree by value and returns it altered.
 */
#include "boot_media.h"

using namespace applsim;

namespace scenario {

PackageSpec flash_package()
{
    PackageSpec pkg;
    pkg.bios = PackageBios::none;
    pkg.hda1_extracted_size = 64 * 1024;
    return pkg;
}

bool install_older_ami_bios(Appliance& appliance)
{
    StandinBehaviour installed;
    installed.extra = {{"old_version", "205"}};
    return appliance.configure(ami_tool(), installed);
}

std::string package_line(const Appliance& appliance, const std::string& name)
{
    // The fault rows work out the new partitions for packages whose list
    // lacks the line too; there the expectation is simply no line.
    std::optional<std::string> line = test_support::checksum_list_line(package_file(appliance, "checksum.vexa"), name);
    return line ? *line + "\n" : "";
}

ImageTree installed_boot_partition(const Appliance& appliance, ImageTree before)
{
    std::string list;
    // The list is these three images' lines in this order; an image without a line adds nothing.
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.vexa"}) {
        before[std::string("/").append(name)] = package_file(appliance, name);
        list += package_line(appliance, name);
    }
    before["/checksum.vexa"] = list;
    for (const char* gone : {"/updater", "/VERSION", "/hda1.tgz", "/i211Tools.tgz"}) {
        before.erase(gone);
    }
    return before;
}

namespace {

bool efi_board(const Appliance& appliance)
{
    std::string name = appliance.profile().product_name.value_or("");
    // Trailing whitespace is trimmed, so "Tavrenk\n" still counts as EFI; a missing product name
    // gives "" and a non-EFI board.
    while (!name.empty() && isspace(static_cast<unsigned char>(name.back()))) {
        name.pop_back();
    }
    return name == "Tavrenk";
}

}  // namespace

ImageTree installed_factory_partition(const Appliance& appliance, ImageTree before)
{
    bool efi = efi_board(appliance);
    std::string dir = efi ? "/EFI/boot/" : "/boot/grub/";
    std::string loader = efi ? "VexaBootLoader.efi" : "stage2";
    // The parent directory: for "/EFI/boot/", find('/', 1) is 4, giving "/EFI/". Directories are
    // entries with empty content.
    before[dir.substr(0, dir.find('/', 1) + 1)] = "";
    before[dir] = "";
    before[dir + loader] = package_file(appliance, loader);
    before[dir + "checksum.vexa"] = package_line(appliance, loader);
    before["/GRUB_VER"] = package_file(appliance, "GRUB_VER");
    return before;
}

}  // namespace scenario
