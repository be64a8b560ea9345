// Driving the updater's boot media operations inside a simulated appliance
// through the probe, and reading back what the appliance saw.
#pragma once
#include "sim/appliance/appliance.h"
#include "tests/support/appliance.h"
#include "tests/support/boot_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace boot_test {

using applsim::kPackageDir;

// Runs the probe with `steps` in the package directory (or "/" without one).
applsim::RunResult run_probe(applsim::Appliance& appliance, const std::vector<std::string>& steps,
                             const std::vector<applsim::CompanionRequest>& companions = {});

// The probe's "<step> <result>" lines.
std::vector<std::string> probe_lines(const applsim::RunResult& result);
// The result the probe printed for the `occurrence`-th run of `step`
// ("backup" -> "0"), read by the step's name; "<no such step>" when it did
// not print one.
std::string probe_result(const applsim::RunResult& result, const std::string& step, int occurrence = 1);

// The syslog messages of the run, in order.
std::vector<std::string> messages(const applsim::RunResult& result);
// The messages of the run with their "name(line): " or "file:line " head
// replaced by "name(): " or "file: " so tests can compare them exactly.
std::vector<std::string> messages_without_lines(const applsim::RunResult& result);

using test_support::expect_boot_device_released;

}  // namespace boot_test
