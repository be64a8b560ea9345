// What every stand-in does on each call before its own work: read its control
// file, record the call, count it, wait the configured delay, and fail when
// this is the call that is to fail.
//
// The control root is "/" inside the appliance. Host tests point it at a
// scratch directory with the environment variable SIM_ROOT: the stand-ins are
// development tools of the simulator, never shipped.
#pragma once
#include "sim/appliance/standin_control.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace standin {

// ROOT/.sim/<area>/<name> with ROOT from SIM_ROOT (default "/"); without an
// area ROOT/.sim/<name>.
std::string sim_path(std::string_view area, std::string_view name);

// The base name of a program path ("./afulnx_26_64" -> "afulnx_26_64").
std::string base_name(std::string_view path);

// Reads, changes and writes ROOT/.sim/state/<name> under an exclusive lock,
// so that concurrent calls of a tool neither lose nor repeat an update.
// Returns false when the state file cannot be used.
bool update_state(std::string_view name, const std::function<void(std::string&)>& change);
std::string read_state(std::string_view name);
// Adds 1 to the counter in ROOT/.sim/state/<name> and returns the new value
// (1 for the first call); 0 when the counter cannot be kept.
long long bump_counter(std::string_view name);

// The environment variable by which standin-wrap tells the real program it
// runs as a child that it stands for the wrapper's call: "<program's process
// id> <wrapper's process id>". A call whose parent is that program gives the
// wrapper as its parent in the run's order.
inline constexpr const char* kWrappedCallVariable = "SIM_WRAPPED_CALL";

// The clock of the call times (CLOCK_MONOTONIC, in nanoseconds).
int64_t monotonic_ns();
// Records the end of this process's call in ROOT/.sim/times/<tool>, once:
// it runs by itself when the process exits; a stand-in that ends otherwise
// (by raising a signal) calls it first.
void record_call_end();
// Sends SIGKILL to the updater among the callers and ends this call, as the
// control "kill_updater_on_call" does; for a tool that first does part of
// its work ("kill_updater_in_copy_on_call" of the wrapper).
[[noreturn]] void kill_updater_now(const std::string& tool, long long number);

class Call {
public:
    // Does the common part of a call. Exits the process when this call is
    // the configured failing one.
    Call(std::string tool, int argc, char** argv);

    const std::string& tool() const { return tool_; }
    const StandinBehaviour& behaviour() const { return behaviour_; }
    long long number() const { return number_; }
    const std::vector<std::string>& args() const { return args_; }  // without argv[0]
    std::string extra(std::string_view key, std::string_view fallback = {}) const;
    bool has_extra(std::string_view key) const;

    // Status of a call that did its work: the entry of "exit_codes" (a comma
    // list, one per call) for this call when there is one, else exit_code.
    int normal_status() const;
    // Prints the configured output and error output; true when an output
    // was configured, so that the tool skips its own.
    bool print_configured_output() const;

private:
    std::string tool_;
    std::vector<std::string> args_;
    StandinBehaviour behaviour_;
    long long number_ = 0;
};

// The entry `index` (1-based) of a comma-separated list of numbers, or
// `fallback` when the list is shorter or the entry is not a number.
int list_entry(std::string_view list, long long index, int fallback);

// Whole file as text; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace standin
