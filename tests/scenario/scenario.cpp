#include "scenario.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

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

std::unique_ptr<applsim::Appliance> appliance_with(const PackageSpec& spec, const applsim::ApplianceProfile& profile,
                                                   const std::string& dir)
{
    std::unique_ptr<applsim::Appliance> appliance = make_appliance(profile);
    if (appliance != nullptr) {
        put_package(*appliance, spec, dir);
        if (::testing::Test::HasFatalFailure()) {
            return nullptr;
        }
    }
    return appliance;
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

std::vector<std::string> log_texts(const applsim::RunResult& r)
{
    static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t(.*)$)");
    std::vector<std::string> texts;
    for (const std::string& line : lines(r.update_log.value_or(""))) {
        std::smatch m;
        texts.push_back(std::regex_match(line, m, stamped) ? m[1].str() : "UNSTAMPED: " + line);
    }
    return texts;
}

std::vector<std::string> logged_texts(const applsim::RunResult& r)
{
    // A line may carry both heads ("file:line function(line): ...").
    static const std::regex head(R"(^(?:[A-Za-z0-9_.]+\.cpp:\d+ |[A-Za-z0-9_]+\(\d+\): )+)");
    std::vector<std::string> texts;
    for (const applsim::SyslogLine& line : r.syslog) {
        texts.push_back(std::regex_replace(line.message, head, "", std::regex_constants::format_first_only));
    }
    return texts;
}

bool logged(const applsim::RunResult& r, const std::string& text)
{
    std::vector<std::string> texts = logged_texts(r);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::vector<int> stage_numbers(const std::vector<std::string>& records, char stage)
{
    std::vector<int> numbers;
    for (const std::string& record : records) {
        if (record.size() > 2 && record[0] == stage && record[1] == ':') {
            numbers.push_back(atoi(record.c_str() + 2));
        }
    }
    return numbers;
}

}  // namespace scenario
