// Stand-in of the AMI BIOS flash tool, installed into packages as
// "afulnx_26_64" and "afulnx_26_32" (it takes its tool name from argv[0]).
//   afulnx /s                  installed BIOS: "System ROM ID : <id>"
//   afulnx FILE /u             image file:     "ROM File ROM ID : <id>"
//   afulnx FILE /p /b /n /x    flash the image
// The lines are "KEY : VALUE" so that get_key_value finds the IDs; the
// updater redirects standard output into its version files. Reading the
// installed BIOS and flashing need the tool's driver, which it loads from
// "amifldrv_mod.o" in the working directory (normally a link to the driver
// for the running kernel): without a readable one those calls fail.
// Controls (besides the common ones):
//   old_version=ID         installed ROM ID (default 206); empty: no ID line
//   new_version=ID         image ROM ID; default: read from the image file
//                          (see bios_rom.h); empty: no ID line
//   system_query_exit=N    exit status of "/s" (default: the common rule)
//   file_query_exit=N      exit status of "/u"
//   flash_exit_codes=A,B   exit status of flash 1, 2, ... (counted apart from
//                          the queries); later flashes: the common rule
//   require_driver=0       do not insist on "amifldrv_mod.o"
// A successful flash makes the image's ID the installed one for later "/s".
#include "sim/in_appliance/standins/bios_rom.h"
#include "sim/in_appliance/standins/standin_protocol.h"
#include "sim/in_appliance/standins/standin_runtime.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kBanner = "AMI Firmware Update Utility (appliance simulator stand-in)\n";

// Options are "/x" words; anything else is the image file.
bool is_option(const std::string& arg)
{
    return arg.size() >= 2 && arg.size() <= 3 && arg[0] == '/' && arg.find('/', 1) == std::string::npos;
}

bool has_option(const std::vector<std::string>& args, std::string_view option)
{
    for (const std::string& arg : args) {
        if (arg == option) {
            return true;
        }
    }
    return false;
}

std::string image_file(const std::vector<std::string>& args)
{
    for (const std::string& arg : args) {
        if (!is_option(arg)) {
            return arg;
        }
    }
    return "";
}

void print_id_line(const char* key, const std::string& id)
{
    if (!id.empty()) {
        printf("%s : %s\n", key, id.c_str());
    }
}

int status_of(const standin::Call& call, std::string_view key)
{
    return call.has_extra(key) ? static_cast<int>(standin::to_number(call.extra(key), 1)) : call.normal_status();
}

std::string installed_id(const standin::Call& call)
{
    std::string flashed = standin::read_state(standin::kInstalledBiosState);
    if (!flashed.empty()) {
        return flashed.substr(0, flashed.find('\n'));
    }
    return call.extra("old_version", "206");
}

// The image's ID as text; empty when the image carries none.
std::string image_id(const standin::Call& call, const std::string& content)
{
    if (call.has_extra("new_version")) {
        return call.extra("new_version");
    }
    std::optional<long long> id = standin::bios_rom_id(content);
    return id ? std::to_string(*id) : "";
}

bool read_image(const std::string& file, std::string& content)
{
    content = standin::read_file(file);
    if (file.empty() || (content.empty() && access(file.c_str(), R_OK) != 0)) {
        fprintf(stderr, "Error: Problem opening file %s for reading\n", file.empty() ? "(none)" : file.c_str());
        return false;
    }
    return true;
}

bool driver_present(const standin::Call& call)
{
    if (call.extra("require_driver", "1") == "0" || access("amifldrv_mod.o", R_OK) == 0) {
        return true;
    }
    fprintf(stderr, "Error: Unable to load the driver amifldrv_mod.o\n");
    return false;
}

int flash(const standin::Call& call, const std::string& file)
{
    std::string content;
    if (!read_image(file, content)) {
        return 1;
    }
    long long flash_number = standin::bump_counter(call.tool() + ".flash");
    int status = standin::list_entry(call.extra("flash_exit_codes"), flash_number, call.normal_status());
    printf("Reading flash ............... done\n");
    if (status != 0) {
        printf("Erasing main block .......... failed\n");
        return status;
    }
    printf("Updating main block ......... done\nVerifying main block ........ done\n");
    std::string id = image_id(call, content);
    standin::update_state(standin::kInstalledBiosState, [&id](std::string& text) { text = id + "\n"; });
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    standin::Call call(standin::base_name(argc > 0 ? argv[0] : "afulnx"), argc, argv);
    if (call.print_configured_output()) {
        return call.normal_status();
    }
    const std::vector<std::string>& args = call.args();
    fputs(kBanner, stdout);
    if (has_option(args, "/p")) {
        return driver_present(call) ? flash(call, image_file(args)) : 1;
    }
    if (has_option(args, "/u")) {
        std::string content;
        if (!read_image(image_file(args), content)) {
            return 1;
        }
        print_id_line("ROM File ROM ID", image_id(call, content));
        printf("ROM File ROM GUID : 0A1B2C3D-0000-0000-0000-53494D42494F\n");
        return status_of(call, "file_query_exit");
    }
    if (has_option(args, "/s")) {
        if (!driver_present(call)) {
            return 1;
        }
        print_id_line("System ROM ID", installed_id(call));
        printf("System ROM GUID : 0A1B2C3D-0000-0000-0000-53494D42494F\n");
        printf("System ROM Secure Flash : Disable.\n");
        return status_of(call, "system_query_exit");
    }
    fprintf(stderr, "Usage: %s <ROM File Name> [Option 1] [Option 2]... or %s /s\n", call.tool().c_str(),
            call.tool().c_str());
    return 1;
}
