// Stand-in of insmod: "insmod FILE [PARAMS...]".
// Loads nothing; it checks that the module file exists and is not loaded yet,
// as the real tool would fail otherwise, and keeps the module as loaded in
// ROOT/.sim/state/modules for rmmod and the test.
// Controls: the common ones (a configured failure loads nothing).
#include "sim/in_appliance/standins/modules.h"
#include "sim/in_appliance/standins/standin_runtime.h"

#include <cstdio>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    standin::Call call("insmod", argc, argv);
    call.print_configured_output();
    if (argc < 2) {
        fprintf(stderr, "Usage: insmod FILE [SYMBOL=VALUE]...\n");
        return 1;
    }
    struct stat st;
    if (stat(argv[1], &st) != 0) {
        fprintf(stderr, "insmod: can't read '%s': No such file or directory\n", argv[1]);
        return 1;
    }
    int status = call.normal_status();
    if (status != 0) {
        return status;
    }
    std::string name = standin::module_name_of_file(argv[1]);
    bool already = false;
    bool kept = standin::update_state(standin::kModulesState, [&](std::string& text) {
        already = ("\n" + text).find("\n" + name + "\n") != std::string::npos;
        if (!already) {
            text += name + "\n";
        }
    });
    if (!kept) {
        fprintf(stderr, "insmod: cannot keep the module list\n");
        return 1;
    }
    if (already) {
        fprintf(stderr, "insmod: can't insert '%s': File exists\n", argv[1]);
        return 1;
    }
    return 0;
}
