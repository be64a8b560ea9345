// Helpers of the simulator's self-tests: appliances built for a test, and the
// check that a run left nothing behind on the host.
#pragma once
#include "sim/appliance/appliance.h"
#include "tests/support/appliance.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace appliance_test {

using test_support::make_appliance;

// /bin/sh -c SCRIPT inside the appliance.
applsim::RunRequest shell(const std::string& script, int timeout_ms = 20000);

// What of `scratch` (a scratch area path) the host still shows: loop devices
// backed by its files, mounts below it, processes whose root lies in it.
std::vector<std::string> host_leftovers(const std::string& scratch);

// Whether the boot device semaphore exists in the host's IPC namespace.
bool host_has_boot_semaphore();

using test_support::lines;

}  // namespace appliance_test
