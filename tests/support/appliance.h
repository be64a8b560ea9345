// An appliance built for a test of the simulator or a scenario: the
// programs that link the simulator include this.
#pragma once
#include "sim/appliance/appliance.h"
#include "sim/appliance/standin_control.h"
#include "sim/package/package_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace test_support {

// Builds an appliance or fails the test (null then).
inline std::unique_ptr<applsim::Appliance> make_appliance(const applsim::ApplianceProfile& profile)
{
    std::string error;
    std::unique_ptr<applsim::Appliance> appliance = applsim::Appliance::create(profile, &error);
    EXPECT_NE(appliance, nullptr) << error;
    return appliance;
}

// An appliance with `pkg` written to `dir`, or a failed test (null then).
inline std::unique_ptr<applsim::Appliance> appliance_with(const PackageSpec& pkg,
                                                          const applsim::ApplianceProfile& profile,
                                                          const std::string& dir = applsim::kPackageDir)
{
    std::unique_ptr<applsim::Appliance> appliance = make_appliance(profile);
    std::string error;
    if (appliance != nullptr && !write_package(appliance->host_path(dir), pkg, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return appliance;
}

// A file of the package in the appliance, "<absent>" when it is not there.
inline std::string package_file(const applsim::Appliance& appliance, const std::string& name)
{
    return appliance.read_file(std::string(applsim::kPackageDir) + "/" + name).value_or("<absent>");
}

// Each call of a stand-in or wrapped tool in a run, as its arguments (without
// the program) joined by blanks.
inline std::vector<std::string> calls_of(const applsim::RunResult& result, const std::string& tool)
{
    std::vector<std::string> out;
    auto found = result.calls.find(tool);
    if (found == result.calls.end()) {
        return out;
    }
    for (const StandinCall& call : found->second) {
        std::string args;
        for (size_t i = 1; i < call.argv.size(); ++i) {
            args += (i > 1 ? " " : "") + call.argv[i];
        }
        out.push_back(args);
    }
    return out;
}

}  // namespace test_support
