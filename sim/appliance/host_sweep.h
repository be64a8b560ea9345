// Cleans up after simulator runs that crashed: scratch areas whose owner is
// gone, and loop devices still attached to image files inside them.
#pragma once
#include <string>
#include <vector>

namespace applsim {

struct SweepReport {
    std::vector<std::string> removed_areas;
    std::vector<int> detached_loops;
    std::vector<std::string> problems;  // what could not be cleaned
};

// Safe to call while other processes run appliances: an area is only touched
// when its lock is free and its owner process is gone.
SweepReport sweep_stale_runs();
// Runs the sweep once per process.
void sweep_stale_runs_once();

// True when `path` lies inside any simulator scratch area.
bool in_scratch_area(const std::string& path);

}  // namespace applsim
