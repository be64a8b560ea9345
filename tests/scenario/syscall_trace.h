// Reading the system calls of a run traced with applsim::with_syscall_trace,
// and the two orders that make a write survive a power cut: a log line is
// forced to disk before the next one is written, and a rewritten file reaches
// its name only by a rename of a temporary file that was written, forced to
// disk and closed before.
#pragma once
#include "sim/appliance/appliance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scenario {

struct TraceCall {
    std::string name;                  // the system call
    int fd = -1;                       // its first argument, when that is a descriptor
    std::string fd_path;               // the path strace showed for that descriptor
    std::vector<std::string> strings;  // the quoted arguments in order, unescaped
    std::string flags;                 // the open flags as strace names them ("O_WRONLY|O_CREAT"), for opens
    long long result = 0;
    std::string result_path;           // the path of a descriptor it returned
};

// The calls of one process, in the order it made them.
struct ProcessTrace {
    std::string name;  // the trace file's name
    std::vector<TraceCall> calls;
};

// One process's trace ("strace -y" lines); lines that are not completed
// calls (signals, exits, unfinished calls) are left out.
std::vector<TraceCall> parse_trace(const std::string& text);

// Every trace file whose name begins with `prefix` (an appliance path, the
// one given to with_syscall_trace).
std::vector<ProcessTrace> read_traces(const applsim::Appliance& appliance, const std::string& prefix);

// Each line written to `path` is forced to disk (fsync or fdatasync of its
// descriptor) before the next line is written to it and before the
// descriptor is closed. `*lines` receives the number of lines written.
::testing::AssertionResult lines_forced_one_by_one(const std::vector<ProcessTrace>& traces, const std::string& path,
                                                   int* lines);

// Each rename onto `target` moves a temporary file that was written, then
// forced to disk, then closed, in that order, before the rename; nothing is
// written to `target` under its own name. `*replacements` receives the
// number of such renames.
::testing::AssertionResult replaced_through_forced_temporary(const std::vector<ProcessTrace>& traces,
                                                             const std::string& target, int* replacements);

// `target` is created (an open with O_CREAT, or creat) and written under its
// own name, forced to disk before it is closed, and never renamed onto.
::testing::AssertionResult created_and_forced(const std::vector<ProcessTrace>& traces, const std::string& target);

}  // namespace scenario
