// The two processes behind every run. The supervisor, forked by the host,
// attaches the images to loop devices (autoclear, held only by it), enters
// new mount, IPC and PID namespaces and forks the namespace's init. The init
// builds the appliance's mounts, starts companions and the program chrooted
// into the root, enforces the timeout and reports the outcome. Both die with
// their parent (PR_SET_PDEATHSIG), and when the init ends the kernel kills
// whatever else lives in the PID namespace, so a run can leave nothing behind.
#pragma once
#include "sim/appliance/run_plan.h"

namespace applsim {

// Never returns. `report_fd` is the write end of the report channel.
[[noreturn]] void supervisor_main(const RunPlan& plan, pid_t host_pid, int report_fd);

}  // namespace applsim
