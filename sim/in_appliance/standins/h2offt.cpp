// Stand-in of the Insyde BIOS flash tool "H2OFFT-Lx64":
//   H2OFFT-Lx64 FILE -BIOS -ALL -N
// Flashes nothing. Like the real tool it needs its driver: it fails unless
// the insmod stand-in holds "isfl_drv" as loaded, and it fails when the
// image file cannot be read. A successful flash makes the image's ROM ID the
// installed one (see bios_rom.h).
// Controls (besides the common ones; the exit status of a flash follows the
// common rule, so exit_code=5 or 7 gives the tool's "success, restart" codes):
//   require_driver=0   do not insist on the loaded driver
#include "sim/in_appliance/standins/bios_rom.h"
#include "sim/in_appliance/standins/modules.h"
#include "sim/in_appliance/standins/standin_runtime.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

bool driver_loaded()
{
    std::string modules(1, '\n');
    modules += standin::read_state(standin::kModulesState);
    return modules.find("\nisfl_drv\n") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv)
{
    standin::Call call("H2OFFT-Lx64", argc, argv);
    if (call.print_configured_output()) {
        return call.normal_status();
    }
    printf("Insyde H2OFFT (Flash Firmware Tool) for Linux (appliance simulator stand-in)\n");
    std::string file;
    for (const std::string& arg : call.args()) {
        if (!arg.empty() && arg[0] != '-') {
            file = arg;
            break;
        }
    }
    if (call.extra("require_driver", "1") != "0" && !driver_loaded()) {
        fprintf(stderr, "Error: the isfl driver is not loaded\n");
        return 1;
    }
    if (file.empty() || access(file.c_str(), R_OK) != 0) {
        fprintf(stderr, "Error: cannot open the image file %s\n", file.c_str());
        return 1;
    }
    int status = call.normal_status();
    if (status == 0 || status == 5 || status == 7) {
        printf("Flash complete.\n");
        std::optional<long long> id = standin::bios_rom_id(standin::read_file(file));
        if (id) {
            standin::update_state(standin::kInstalledBiosState,
                                  [&id](std::string& text) { text = std::to_string(*id) + "\n"; });
        }
    }
    return status;
}
