/*
 * Helpers around the simulated appliance: run_probe runs one probe request and expects a zero
 * exit, and the readers split its stdout into step lines or normalize its syslog heads.
 */
#include "tests/boot/probe.h"

#include "tests/support/text.h"

#include <algorithm>
#include <regex>

using namespace applsim;

namespace boot_test {

RunResult run_probe(Appliance& appliance, const std::vector<std::string>& steps,
                    const std::vector<CompanionRequest>& companions)
{
    RunRequest request;
    request.program = kProbePath;
    request.args = steps;
    request.cwd = appliance.exists(kPackageDir) ? kPackageDir : "/";
    request.companions = companions;
    RunResult result = appliance.run(request);
    // A nonzero exit is recorded as a test failure, but the result is still returned for
    // inspection.
    EXPECT_TRUE(result.exited(0)) << result.describe();
    return result;
}

std::vector<std::string> probe_lines(const RunResult& result)
{
    return test_support::lines(result.stdout_text);
}

std::string probe_result(const RunResult& result, const std::string& step, int occurrence)
{
    for (const std::string& line : probe_lines(result)) {
        // rfind at 0 is a prefix test, and the countdown runs only on matches, so occurrence 2
        // returns the second matching line's text after the space.
        if (line.rfind(step + " ", 0) == 0 && --occurrence == 0) {
            return line.substr(step.size() + 1);
        }
    }
    return "<no such step>";
}

std::vector<std::string> messages(const RunResult& result)
{
    return result.syslog_messages();
}

std::vector<std::string> messages_without_lines(const RunResult& result)
{
    static const std::regex function_head(R"(^([A-Za-z_/]+)\([0-9]+\): )");
    static const std::regex file_head(R"(^([A-Za-z_]+\.c(?:pp)?):[0-9]+ )");
    std::vector<std::string> out;
    for (const std::string& message : result.syslog_messages()) {
        // Only the first head is rewritten, so "f(12): x" becomes "f(): x"; the next pass strips a
        // "file.cpp:40 " head the same way.
        std::string m = std::regex_replace(message, function_head, "$1(): ", std::regex_constants::format_first_only);
        out.push_back(std::regex_replace(m, file_head, "$1: ", std::regex_constants::format_first_only));
    }
    return out;
}

}  // namespace boot_test
