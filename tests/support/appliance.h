// An appliance built for a test of the simulator or a scenario: the
// programs that link the simulator include this.
#pragma once
#include "sim/appliance/appliance.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace test_support {

// Builds an appliance or fails the test (null then).
inline std::unique_ptr<applsim::Appliance> make_appliance(const applsim::ApplianceProfile& profile)
{
    std::string error;
    std::unique_ptr<applsim::Appliance> appliance = applsim::Appliance::create(profile, &error);
    EXPECT_NE(appliance, nullptr) << error;
    return appliance;
}

}  // namespace test_support
