/*
 * Helpers shared by the scenario tests. They build packages, shape run requests that either poll
 * the progress file through a companion or trace every progress write, and turn a run's records,
 * update log and updater syslog lines into plain texts for assertions to compare. logged and
 * logged_prefix return gtest assertion results that list every updater text on failure. The set_
 * and forget_ helpers change the appliance's host-side files between runs, and an unexpected errno
 * fails the current test through ASSERT.
 */
#include "scenario.h"

#include "sim/appliance/progress_record.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace scenario {

PackageSpec noflash_package()
{
    PackageSpec pkg;
    // The empty "noflashupdate" entry is the package's only file here; callers add or replace
    // files on the returned spec.
    pkg.files["noflashupdate"] = PackageFile::with("");
    return pkg;
}

std::string ami_tool()
{
    return applsim::updater_is_32bit() ? "afulnx_26_32" : "afulnx_26_64";
}

void put_package(applsim::Appliance& appliance, const PackageSpec& pkg, const std::string& dir)
{
    std::string error;
    ASSERT_TRUE(write_package(appliance.host_path(dir), pkg, &error)) << error;
}

applsim::RunRequest polled_updater_request(const std::vector<std::string>& args, const std::string& dir)
{
    applsim::RunRequest request = applsim::updater_request(dir, args);
    // The companion copies progress into kPolledProgress while the run goes on, and polled_records
    // reads that file back afterwards.
    request.companions.push_back(applsim::poll_progress(kPolledProgress));
    return request;
}

std::vector<std::string> polled_records(const applsim::Appliance& appliance)
{
    return lines(appliance.read_file(kPolledProgress).value_or(""));
}

applsim::RunRequest traced_updater_request(const std::vector<std::string>& args, const std::string& dir)
{
    applsim::RunRequest request = applsim::updater_request(dir, args);
    request.trace_progress = true;
    return request;
}

std::vector<std::string> traced_records(const applsim::RunResult& result)
{
    std::vector<std::string> records;
    for (const std::string& bytes : result.progress_writes) {
        std::optional<applsim::ProgressRecord> record = applsim::parse_progress_record(bytes);
        // A write that does not parse is kept with an "unreadable:" prefix, so a comparison shows
        // it instead of silently losing it.
        records.push_back(record ? record->text() : "unreadable:" + bytes);
    }
    return records;
}

bool is_subsequence(const std::vector<std::string>& seen, const std::vector<std::string>& expected)
{
    // Greedy in-order match: every seen record must appear in expected after the previous match.
    // Seen {A,C} in expected {A,B,C} matches A, skips B, matches C, giving true. Seen {C,A}
    // matches C at index 2, then runs out for A, giving false. An empty seen gives true.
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
    // Builds the text of a progress record: the stage letter, a colon, the number, then a colon
    // and a fixed run of spaces.
    return std::string(1, stage) + ":" + std::to_string(number) + ":      ";
}

std::vector<std::string> log_texts(const applsim::RunResult& r)
{
    // Strips the "YYYY/MM/DD HH:MM:SS" stamp and its tab. Lines without a stamp stay in the list,
    // marked UNSTAMPED, so they still show up in comparisons.
    static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t(.*)$)");
    std::vector<std::string> texts;
    for (const std::string& line : lines(r.update_log.value_or(""))) {
        std::smatch m;
        texts.push_back(std::regex_match(line, m, stamped) ? m[1].str() : "UNSTAMPED: " + line);
    }
    return texts;
}

std::vector<int> stage_numbers(const std::vector<std::string>& records, char stage)
{
    std::vector<int> numbers;
    for (const std::string& record : records) {
        if (record.size() > 2 && record[0] == stage && record[1] == ':') {
            // atoi reads the number after "X:", so "C:70" gives 70 and "A:-2" gives -2.
            numbers.push_back(atoi(record.c_str() + 2));
        }
    }
    return numbers;
}

std::vector<std::string> logged_texts(const applsim::RunResult& result)
{
    // Removes a leading "file:line " head, so "updater.c:123 done" gives "done". Only lines tagged
    // "updater" are kept.
    static const std::regex head("^[A-Za-z0-9_.+-]+:[0-9]+ ");
    std::vector<std::string> texts;
    for (const applsim::SyslogLine& line : result.syslog) {
        if (line.tag != "updater") {
            continue;
        }
        std::smatch match;
        if (std::regex_search(line.message, match, head)) {
            texts.push_back(match.suffix());
        } else {
            texts.push_back("(no file:line head) " + line.message);
        }
    }
    return texts;
}

namespace {

// The lines, each on a line of its own, indented under the failure's text.
std::string indented(const std::vector<std::string>& texts)
{
    return texts.empty() ? "" : "\n  " + test_support::joined(texts, "\n  ");
}

}  // namespace

::testing::AssertionResult logged(const applsim::RunResult& result, const std::string& text)
{
    std::vector<std::string> texts = logged_texts(result);
    for (const std::string& t : texts) {
        if (t == text) {
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure() << "no syslog line \"" << text << "\" among:" << indented(texts);
}

::testing::AssertionResult logged_prefix(const applsim::RunResult& result, const std::string& prefix)
{
    std::vector<std::string> texts = logged_texts(result);
    for (const std::string& t : texts) {
        // rfind at position 0 succeeds only when the text starts with prefix.
        if (t.rfind(prefix, 0) == 0) {
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure() << "no syslog line beginning \"" << prefix << "\" among:" << indented(texts);
}

// A run refused during analysis exits with code, leaves an 'A' record holding the negated code,
// logs both failure lines, and ends the update log with the failure. The message file is absent
// when sentence is null.
void expect_refused(const applsim::RunResult& result, int code, const char* sentence)
{
    ASSERT_TRUE(result.exited(code)) << result.describe();
    EXPECT_EQ(result.progress, record('A', -code));
    std::string failure = "Failed to accomplish the update! (errno = " + std::to_string(code) + ")";
    EXPECT_TRUE(logged_prefix(result, "fail to analyze, error = " + std::to_string(code) + ", "));
    EXPECT_TRUE(logged(result, failure));
    std::vector<std::string> log = lines(result.update_log.value_or(""));
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().ends_with("\t" + failure)) << log.back();
    if (sentence == nullptr) {
        EXPECT_EQ(result.message, std::nullopt);
    } else {
        EXPECT_EQ(result.message, "extramsg=\"" + std::string(sentence) + "\"\n");
    }
}

void set_installation_environment(applsim::Appliance& appliance, bool on)
{
    // Being in the installation environment is shown by the absence of /initrd, so turning it on
    // removes the directory.
    set_directory(appliance, "/initrd", !on);
}

void set_directory(applsim::Appliance& appliance, const std::string& path, bool present)
{
    std::string host = appliance.host_path(path);
    ASSERT_FALSE(host.empty()) << path;
    if (present) {
        // EEXIST here and ENOENT below are accepted, so repeated calls are harmless.
        ASSERT_TRUE(mkdir(host.c_str(), 0755) == 0 || errno == EEXIST) << path << ": " << strerror(errno);
    } else {
        ASSERT_TRUE(rmdir(host.c_str()) == 0 || errno == ENOENT) << path << ": " << strerror(errno);
    }
}

void forget_run_files(applsim::Appliance& appliance)
{
    // Removing these files lets the next run's checks see only that run's own output.
    for (const char* path : {"/tmp/update.progress", "/tmp/update.message", "/var/log/vexaupdate.log", kPolledProgress}) {
        std::string host = appliance.host_path(path);
        ASSERT_TRUE(unlink(host.c_str()) == 0 || errno == ENOENT) << path << ": " << strerror(errno);
    }
}

}  // namespace scenario
