// How a scenario drives the stand-ins of the appliance's platform tools and
// reads back how they were called.
//
// Inside an appliance whose root directory (the chroot) is ROOT:
//   ROOT/.sim/ctl/<tool>    the tool's behaviour, key=value lines (see
//                           StandinBehaviour); missing file: defaults
//   ROOT/.sim/calls/<tool>  one record per call, appended by the tool
//   ROOT/.sim/state/<tool>  the tool's call counter (for "fail on call n")
//   ROOT/.sim/order         every tool's calls in the order they were made
//   ROOT/.sim/times/<tool>  when each call began and ended, appended by the
//                           tool as the call ends (see StandinCall)
// <tool> is the base name of the program (cksum, sfdisk, insmod, ...).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Settings every stand-in understands besides the fields below (in `extra`):
//   exit_codes=A,B,C    exit status of call 1, 2, 3 (later calls: exit_code)
//   error_output=TEXT   printed on standard error
//   kill_updater_on_call=N
//                       call N (counted like fail_on_call) sends SIGKILL to
//                       the updater that started it, before anything else,
//                       and ends without doing its work
//   hold_until_exists=PATH
//                       each call, once recorded, waits until PATH (inside
//                       the appliance) exists before it goes on: a call held
//                       open until the scenario has seen what it waits for
// Tool-specific settings are listed with each tool in sim/in_appliance/standins/.
struct StandinBehaviour {
    int exit_code = 0;          // exit status of a normal call
    std::string output;         // printed on standard output (verbatim)
    bool has_output = false;    // false: the tool's own default output
    int delay_ms = 0;           // sleep before doing anything
    int fail_on_call = 0;       // 1-based call number that fails; 0: none
    int fail_exit_code = 1;     // exit status of that failing call
    // Tool-specific settings, written as further key=value lines.
    std::vector<std::pair<std::string, std::string>> extra;
};

struct StandinCall {
    std::string cwd;
    std::vector<std::string> argv;  // argv[0] as the tool was called
    // When the call began and ended, in nanoseconds of CLOCK_MONOTONIC: one
    // clock for every process on the machine, whatever its namespaces, so
    // the calls of a run can be laid beside each other and beside the run.
    // A wrapped tool ends when its real program has ended. Both are nullopt
    // for a call that has not ended, that was killed before it could say so,
    // or that was recorded before calls carried times.
    std::optional<int64_t> start_ns;
    std::optional<int64_t> end_ns;
};

// One call in the run's order across all tools (ROOT/.sim/order). The
// process ids tell which calls a shell made for a command line it was given:
// their parent is the shell, or they are the shell itself after an exec. A
// wrapped tool's real program, run as the wrapper's child, counts as the
// wrapper: a call it makes has the wrapper's process id as its parent.
struct StandinOrderedCall {
    std::string tool;
    long long pid = 0;
    long long parent_pid = 0;
    StandinCall call;
};

// Where a built stand-in goes inside the appliance.
struct StandinInstall {
    std::string binary;          // absolute path of the built program on the host
    std::string appliance_path;  // absolute path inside the appliance
    // Wrappers only: where the real program must be kept inside the appliance
    // ("/.sim/real/<tool>"); the wrapper runs it from there.
    std::string real_program;
};

// Every stand-in program to install into the appliance's /usr overlay.
std::vector<StandinInstall> standin_installs();
// Real tools that can be wrapped with the same controls (cp, mv, xz, mount...):
// installs the wrapper at `appliance_path` and keeps the real program aside.
StandinInstall standin_wrapper_for(const std::string& appliance_path);

// Writes ROOT/.sim/ctl/<tool> (replacing it whole); false when it cannot.
bool standin_configure(const std::string& root, const std::string& tool, const StandinBehaviour& behaviour);
std::vector<StandinCall> standin_calls(const std::string& root, const std::string& tool);
// Every tool's calls in the order they were made (ROOT/.sim/order), each
// with its times as standin_calls gives them.
std::vector<StandinOrderedCall> standin_call_order(const std::string& root);
// Forgets the tool's calls, their times and its counters (ROOT/.sim/calls/<tool>,
// ROOT/.sim/times/<tool>, ROOT/.sim/state/<tool>*), keeping its control file.
void standin_reset(const std::string& root, const std::string& tool);
// Kernel modules the insmod/rmmod stand-ins hold as loaded, in load order.
std::vector<std::string> standin_loaded_modules(const std::string& root);
// Content for a module file (e.g. under the appliance's /lib/modules) that
// the insmod stand-in loads as `module_name`: like the kernel, it takes the
// name from inside the file, so "isfl_drv_x64.ko" can load as "isfl_drv".
std::string standin_module_file(const std::string& module_name);

// A partition line in the layout of the sfdisk stand-in, for its settings
// "part<n>=<line>": device, start, end, sectors, type in hex, type name.
std::string standin_sfdisk_line(const std::string& device, unsigned long long start,
                                unsigned long long sectors, unsigned type, const std::string& type_name);
