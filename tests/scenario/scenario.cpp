#include "scenario.h"


namespace scenario {

std::unique_ptr<applsim::Appliance> make_appliance(const applsim::ApplianceProfile& profile)
{
    std::string error;
    std::unique_ptr<applsim::Appliance> appliance = applsim::Appliance::create(profile, &error);
    EXPECT_NE(appliance, nullptr) << error;
    return appliance;
}

PackageSpec noflash_package()
{
    PackageSpec spec;
    spec.files["noflashupdate"] = PackageFile::with("");
    return spec;
}

void put_package(applsim::Appliance& appliance, const PackageSpec& spec, const std::string& dir)
{
    std::string error;
    ASSERT_TRUE(write_package(appliance.host_path(dir), spec, &error)) << error;
}

applsim::RunRequest polled_updater_request(const std::vector<std::string>& args, const std::string& dir)
{
    applsim::RunRequest request = applsim::updater_request(dir, args);
    request.companions.push_back(applsim::poll_progress(kPolledProgress));
    return request;
}

std::vector<std::string> polled_records(const applsim::Appliance& appliance)
{
    return lines(appliance.read_file(kPolledProgress).value_or(""));
}

bool is_subsequence(const std::vector<std::string>& seen, const std::vector<std::string>& expected)
{
    size_t next = 0;
    for (const std::string& record : seen) {
        while (next < expected.size() && expected[next] != record) {
            ++next;
        }
        if (next == expected.size()) {
            return false;
        }
        ++next;
    }
    return true;
}

std::string record(char stage, int number)
{
    return std::string(1, stage) + ":" + std::to_string(number) + ":      ";
}

}  // namespace scenario
