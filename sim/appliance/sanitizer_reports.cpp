#include "sim/appliance/sanitizer_reports.h"

#include "sim/host/host_files.h"

#include <cstdlib>
#include <unistd.h>

namespace applsim {

std::string sanitizer_report_host_dir()
{
    const char* dir = getenv("APPLSIM_SANITIZER_REPORTS");
    return dir != nullptr ? dir : "";
}

std::vector<std::string> sanitizer_environment(bool under_ptrace)
{
    if (sanitizer_report_host_dir().empty()) {
        return {};
    }
    // Each report file is "report.<pid>": the updater's forked copies and the
    // get_key_value it runs write their own. A finding of UBSan ends the
    // program (the build does not recover), as does one of ASan.
    const std::string log = std::string("log_path=") + kSanitizerReportDir + "/report";
    return {
        "ASAN_OPTIONS=" + log + ":detect_leaks=" + (under_ptrace ? "0" : "1"),
        "UBSAN_OPTIONS=" + log + ":print_stacktrace=1",
    };
}

std::vector<std::string> collect_sanitizer_reports(const std::string& root)
{
    const std::string host_dir = sanitizer_report_host_dir();
    if (host_dir.empty()) {
        return {};
    }
    const std::string dir = root + kSanitizerReportDir;
    std::vector<std::string> texts;
    // "/tmp/applsim.XXXX/root" -> "applsim.XXXX": one appliance's reports
    // stay apart from another's.
    std::string appliance = root.substr(0, root.find_last_of('/'));
    appliance = appliance.substr(appliance.find_last_of('/') + 1);
    for (const std::string& name : directory_names(dir)) {
        make_dirs(host_dir);
        std::string path = dir + "/" + name;
        std::string text = read_file(path).value_or("(unreadable report " + path + ")");
        texts.push_back(text);
        write_file(host_dir + "/" + appliance + "-" + name, text);
        unlink(path.c_str());
    }
    return texts;
}

}  // namespace applsim
