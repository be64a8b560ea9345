#include "boot_media.h"

#include <algorithm>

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

std::string package_file(const Appliance& appliance, const std::string& name)
{
    return appliance.read_file(std::string(kPackageDir) + "/" + name).value_or("<absent>");
}

std::string package_lines_naming(const Appliance& appliance, const std::string& name)
{
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
        return s;
    };
    std::string out;
    for (const std::string& line : lines(package_file(appliance, "checksum.vexa"))) {
        if (lower(line).find(lower(name)) != std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

ImageTree installed_boot_partition(const Appliance& appliance, ImageTree before)
{
    std::string list;
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.vexa"}) {
        before[std::string("/").append(name)] = package_file(appliance, name);
        list += package_lines_naming(appliance, name);
    }
    before["/checksum.vexa"] = list;
    for (const char* gone : {"/updater", "/VERSION", "/hda1.tgz", "/i211Tools.tgz"}) {
        before.erase(gone);
    }
    return before;
}

}  // namespace scenario
