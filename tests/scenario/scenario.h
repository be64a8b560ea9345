// Shared pieces of the scenario tests: an appliance built for a test, the
// package it is given, and what the user interface saw of the progress.
#pragma once
#include "sim/appliance.h"
#include "sim/package_builder.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace scenario {

inline constexpr const char* kPackageDir = "/volume1/upd@te";
inline constexpr const char* kPolledProgress = "/tmp/ui.progress";

// Builds an appliance or fails the test.
std::unique_ptr<applsim::Appliance> make_appliance(const applsim::ApplianceProfile& profile);

// A valid package that leaves the boot media alone ("noflashupdate").
PackageSpec noflash_package();

// Writes the package into the appliance (before its first run) or fails the test.
void put_package(applsim::Appliance& appliance, const PackageSpec& spec,
                 const std::string& dir = kPackageDir);

// An appliance with the package written into it; null (the test failed)
// when either cannot be made.
std::unique_ptr<applsim::Appliance> appliance_with(const PackageSpec& spec,
                                                   const applsim::ApplianceProfile& profile = applsim::sample_profile(),
                                                   const std::string& dir = kPackageDir);

// The updater run from the package directory with the progress polled the way
// the user interface polls it.
applsim::RunRequest polled_updater_request(const std::vector<std::string>& args = {},
                                           const std::string& dir = kPackageDir);

// The distinct progress records the poller saw, as "<stage>:<number>".
std::vector<std::string> polled_records(const applsim::Appliance& appliance);

// Whether `seen` is `expected` with some records left out: the poller sees
// every record that lasts longer than its interval, but a fast stage may
// overwrite one before it looks.
bool is_subsequence(const std::vector<std::string>& seen, const std::vector<std::string>& expected);

// The progress file's exact bytes for a record ("R", 0 -> "R:0:      ").
std::string record(char stage, int number);

using test_support::lines;

// The texts of the update log's lines, each without its time stamp and tab.
std::vector<std::string> log_texts(const applsim::RunResult& r);

// The run's syslog messages without the "file:line " or "function(line): "
// head that says where they were written.
std::vector<std::string> logged_texts(const applsim::RunResult& r);
// Whether some message of the run reads exactly `text` after its head.
bool logged(const applsim::RunResult& r, const std::string& text);

// The numbers of the polled records of `stage`, in the order seen.
std::vector<int> stage_numbers(const std::vector<std::string>& records, char stage);

}  // namespace scenario
