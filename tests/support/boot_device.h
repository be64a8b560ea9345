// What must hold after a run that took the boot partition, whatever became
// of the partition itself.
#pragma once
#include "sim/appliance/appliance_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace test_support {

// The boot lock was taken (its set exists: a run that never locked would
// pass a check of its value alone) and is free again, and every raise of the
// install count was taken back.
inline void expect_boot_lock_given_back(const applsim::RunResult& r)
{
    EXPECT_TRUE(r.boot_semaphore.has_value()) << "the boot lock was never taken\n" << r.describe();
    if (r.boot_semaphore) {
        EXPECT_EQ(*r.boot_semaphore, 1) << r.describe();
    }
    const std::string& writes = r.install_flag_writes;
    EXPECT_EQ(std::count(writes.begin(), writes.end(), '1'), std::count(writes.begin(), writes.end(), '0'))
        << "install flag writes: " << writes;
}

// That, and nothing of the run is left mounted.
inline void expect_boot_device_released(const applsim::RunResult& r)
{
    EXPECT_TRUE(r.mounts_left.empty()) << r.describe();
    expect_boot_lock_given_back(r);
}

// A run that never reached the boot media: nothing mounted, and the boot
// lock never taken (its set was never made).
inline void expect_boot_device_untouched(const applsim::RunResult& r)
{
    EXPECT_TRUE(r.mounts_left.empty()) << r.describe();
    EXPECT_FALSE(r.boot_semaphore.has_value()) << "the boot lock was taken\n" << r.describe();
}

}  // namespace test_support
