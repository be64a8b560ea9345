// The updater's command line from any arguments, one input line per
// argument, against the options "hgxsv:r:d:" as the C library's parser reads
// them (options after operands too, grouped flags, an option's argument in
// the same word or the next, "--" ending the options). The volume path is
// the last one given, cut at its 31 characters.
#include "fuzz/fuzz_support.h"
#include "updater/command_line.h"
#include "updater/run_context.h"

#include <getopt.h>
#include <vector>

namespace {

// The C library's option parser keeps a position inside the previous
// argument vector unless it is started afresh; each input stands for a new
// process, so the parser is reset as a new process would have it.
void reset_option_parser()
{
    char program[] = "updater";
    char* argv[] = {program, nullptr};
    optind = 0;
    while (getopt(1, argv, "") != -1) {
    }
}

struct Expected {
    CommandAction action = CommandAction::Run;
    char invalid_option = '?';  // the option named in "invalid option [...]"
    std::string volume = "/volume1";
    bool has_disk_version_dir = false;
    std::string disk_version_dir;
    bool group = false, decompress = false, final_s = false, skip_analysis = false, disk_mode = false;
};

Expected parse(const std::vector<std::string>& args)
{
    Expected e;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            break;
        }
        if (a.size() < 2 || a[0] != '-') {
            continue;  // an operand; options may follow it
        }
        for (size_t j = 1; j < a.size(); ++j) {
            const char c = a[j];
            if (c == 'h') {
                e.action = CommandAction::ShowUsage;
                return e;
            }
            if (c == 'g' || c == 'x' || c == 's') {
                (c == 'g' ? e.group : c == 'x' ? e.decompress : e.final_s) = true;
                continue;
            }
            if (c != 'v' && c != 'r' && c != 'd') {
                e.action = CommandAction::InvalidOption;
                return e;
            }
            std::string argument;
            if (j + 1 < a.size()) {
                argument = a.substr(j + 1);
            } else if (i + 1 < args.size()) {
                argument = args[++i];
            } else {
                e.action = CommandAction::InvalidOption;  // the argument is missing
                return e;
            }
            if ((c == 'v' || c == 'r') && argument[0] != '/') {
                e.action = CommandAction::InvalidOption;  // a volume path is absolute
                e.invalid_option = c;
                return e;
            }
            e.volume = argument.substr(0, 31);
            if (c == 'r') {
                e.skip_analysis = true;
            } else if (c == 'd') {
                e.disk_mode = true;
                e.has_disk_version_dir = true;
                e.disk_version_dir = argument;
            }
            break;
        }
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    opterr = 0;  // an unknown option is the parse's answer, not noise in the log
    unsetenv("POSIXLY_CORRECT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The program name, then one argument per input line (at most 16).
    std::vector<std::string> arguments{"updater"};
    std::string rest = fuzz::bytes(data, size);
    while (!rest.empty() && arguments.size() <= 16) {
        auto [line, after] = fuzz::split_first_line(rest);
        arguments.push_back(fuzz::c_text(line));
        rest = after;
    }
    const std::vector<std::string> original = arguments;
    std::vector<char*> argv;
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    reset_option_parser();
    UPDTRunContextReset();
    const CommandLine parsed = UPDTParseCommandLine(static_cast<int>(arguments.size()), argv.data());
    const Expected expected = parse(original);

    FUZZ_CHECK(parsed.action == expected.action);
    if (parsed.action == CommandAction::InvalidOption) {
        FUZZ_CHECK(parsed.invalid_option == expected.invalid_option);
    }
    if (parsed.action != CommandAction::ShowUsage && parsed.action != CommandAction::InvalidOption) {
        FUZZ_CHECK(std::string(g_run.volume_path) == expected.volume);
        FUZZ_CHECK(g_run.group_update == expected.group && g_settings.decompress == expected.decompress &&
                   g_settings.final_stage_s == expected.final_s &&
                   g_settings.skip_analysis == expected.skip_analysis &&
                   g_settings.disk_version_mode == expected.disk_mode);
        FUZZ_CHECK((parsed.disk_version_dir != nullptr) == expected.has_disk_version_dir);
        if (parsed.disk_version_dir != nullptr) {
            FUZZ_CHECK(std::string(parsed.disk_version_dir) == expected.disk_version_dir);
        }
    }
    FUZZ_CHECK(strnlen(g_run.volume_path, sizeof g_run.volume_path) < sizeof g_run.volume_path);
    // The parse may reorder the argument pointers, never change the texts.
    FUZZ_CHECK(arguments == original);
    return 0;
}
