// The updater's command line: options "hgxsv:r:d:" and the usage text.
#pragma once
#include <cstdio>

enum class CommandAction {
    Run,          // go on with the update (or the disk-version mode)
    ShowUsage,    // -h: print the usage and exit 0
    InvalidOption // unknown option or missing argument: exit 255
};

struct CommandLine {
    CommandAction action;
    char invalid_option;    // what the parser returned for InvalidOption
    const char* disk_version_dir;  // the -d argument, whole (argv lives for the run)
};

// Parses argv into g_run / g_settings (volume path cut at 31 characters).
CommandLine UPDTParseCommandLine(int argc, char** argv);
void UPDTPrintUsage(FILE* out);
