// Stand-in of rmmod: "rmmod NAME". Removes the module from the list the
// insmod stand-in keeps; a module that is not loaded fails as with the real
// tool. Controls: the common ones (a configured failure unloads nothing).
#include "sim/in_appliance/standins/modules.h"
#include "sim/in_appliance/standins/standin_runtime.h"

#include <cstdio>

int main(int argc, char** argv)
{
    standin::Call call("rmmod", argc, argv);
    call.print_configured_output();
    if (argc < 2) {
        fprintf(stderr, "Usage: rmmod MODULE\n");
        return 1;
    }
    int status = call.normal_status();
    if (status != 0) {
        return status;
    }
    std::string name = standin::module_name(argv[1]);
    bool loaded = false;
    standin::update_state(standin::kModulesState, [&](std::string& text) {
        std::string framed = "\n" + text;
        size_t at = framed.find("\n" + name + "\n");
        loaded = at != std::string::npos;
        if (loaded) {
            framed.erase(at, name.size() + 1);
            text = framed.substr(1);
        }
    });
    if (!loaded) {
        fprintf(stderr, "rmmod: ERROR: Module %s is not currently loaded\n", name.c_str());
        return 1;
    }
    return 0;
}
