// Wrapper of a real tool (cp, mv, xz, mount, ...) for fault injection. It is
// installed in place of the tool and knows the tool by argv[0]'s base name;
// the real program is kept at /.sim/real/<tool> inside the appliance.
// Each call is recorded and counted like any stand-in's; then:
//   - the configured failing call (fail_on_call) or a non-zero status by the
//     common rule (exit_code, exit_codes) ends the call with that status
//     without running the real program;
//   - a configured output is printed instead of running the real program;
//   - otherwise the real program runs in the wrapper's place, with the same
//     arguments and argv[0].
#include "sim/standins/standin_runtime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 1) {
        return 127;
    }
    standin::Call call(standin::base_name(argv[0]), argc, argv);
    int status = call.normal_status();
    if (status != 0) {
        call.print_configured_output();
        fprintf(stderr, "%s: failing call %lld as configured\n", call.tool().c_str(), call.number());
        return status;
    }
    if (call.print_configured_output()) {
        return 0;
    }
    std::string real = standin::sim_path("real", call.tool());
    fflush(nullptr);
    execv(real.c_str(), argv);
    fprintf(stderr, "%s: cannot run the real program %s: %s\n", call.tool().c_str(), real.c_str(), strerror(errno));
    return 127;
}
