#include "updater/command_line.h"

#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include "lib/bounded_format.h"
#include "updater/run_context.h"

namespace {

// The banner is kept shifted by a small offset, so that its wording is not a
// plain string of the binary; each character is shifted back when printed.
constexpr char kBannerShift = 3;

template <size_t N>
struct ShiftedText {
    char text[N];
    constexpr ShiftedText(const char (&plain)[N]) : text{}
    {
        for (size_t i = 0; i + 1 < N; ++i) {
            text[i] = static_cast<char>(plain[i] + kBannerShift);
        }
        text[N - 1] = '\0';
    }
};

constexpr ShiftedText kBanner("VXM system updater: applies an unpacked update package to this appliance.");

const char* const kUsageLines[] = {
    "updater [-h] [[-g][-v vol][-x]] [[-c rootfs_ready|volume_ready|share_ready][-t upgrade|migrate|restore][-p version file]] [-d vol]",
    " -g: for group update",
    " -c: Do configuration upgrade, give bootup event",
    " -t: Do configuration upgrade, give upgrade type",
    " -p: version file path for '-c' option ",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VexaUpgrade.tar, default to mv hda1.tgz to VexaUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
};

void set_volume_path(const char* argument)
{
    bounded_format(g_run.volume_path, "%s", argument);
}

}  // namespace

void UPDTPrintUsage(FILE* out)
{
    for (const char* c = kBanner.text; *c != '\0'; ++c) {
        fputc(*c - kBannerShift, out);
    }
    fputc('\n', out);
    for (const char* line : kUsageLines) {
        fprintf(out, "%s\n", line);
    }
}

CommandLine UPDTParseCommandLine(int argc, char** argv)
{
    CommandLine result{};
    result.action = CommandAction::Run;
    optind = 1;
    int option;
    while ((option = getopt(argc, argv, "hgxsv:r:d:")) != -1) {
        switch (option) {
        case 'h':
            result.action = CommandAction::ShowUsage;
            return result;
        case 'g':
            g_run.group_update = true;
            break;
        case 'x':
            g_settings.decompress = true;
            break;
        case 's':
            g_settings.final_stage_s = true;
            break;
        case 'v':
        case 'r':
            // A relative volume path would put the backup folder under the
            // package directory, while the failure tail removes the one on
            // the volume: refused like an unusable option, before anything
            // is touched.
            if (optarg[0] != '/') {
                result.action = CommandAction::InvalidOption;
                result.invalid_option = static_cast<char>(option);
                return result;
            }
            set_volume_path(optarg);
            g_settings.skip_analysis = g_settings.skip_analysis || option == 'r';
            break;
        case 'd':
            set_volume_path(optarg);
            result.disk_version_dir = optarg;
            g_settings.disk_version_mode = true;
            break;
        default:
            result.action = CommandAction::InvalidOption;
            result.invalid_option = static_cast<char>(option);
            return result;
        }
    }
    return result;
}
