// Pieces of a measurement run side by side in forked processes: each piece
// (a killed update, a cut state) builds its own appliances and mostly waits
// through the updater's pauses, so a few at a time fill two cores.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace applsim {

// Runs pieces 0 .. count-1 in `jobs` worker processes (piece i in worker
// i % jobs). In a worker, `result_of(i)` gives the piece's result as one line
// of text; the parent hands each to `on_result(i, line)` as it arrives, in
// no particular order. A worker stops taking pieces once the command is
// cancelled (Ctrl-C); every worker is reaped before this returns.
void run_in_workers(size_t count, int jobs, const std::function<std::string(size_t)>& result_of,
                    const std::function<void(size_t, const std::string&)>& on_result);

}  // namespace applsim
