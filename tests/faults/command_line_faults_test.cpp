// Failure table of the command line and run modes: refused options, the
// disk-version mode where it does not apply or cannot mount, and a package
// directory that cannot be entered. (The disk-version mode of a UBI model
// that cannot mount its root is a row of the mount helpers' table.)
#include "tests/faults/matrix.h"

#include <cerrno>

using namespace applsim;

namespace faults {
namespace {

// As root every existing directory opens for reading, and a process's
// working directory always exists for it.
// A volume path that does not begin with "/" is refused like an unusable
// option, before anything is touched.
Expect refused_volume(char option)
{
    return {.code = 255,
            .record = "A:-21",
            .logged = {"Start of the updater...", std::string("updater: invalid option [") + option + "]"},
            .not_logged = {"Upgrade from version"},
            .backup_left = true};
}

std::vector<Row> rows()
{
    const Expect refused_option = {.code = 255,
                                   .record = "A:-21",
                                   .logged = {"Start of the updater...", "updater: invalid option [?]"},
                                   .backup_left = true};
    return table(
        1, "command line", noflash_setup,
        {
            {"unknown option", "-c (named in the usage text, but not accepted)",
             [](Setup& s) { s.args({"-c"}); }, refused_option},
            {"option without its argument", "-v as the last word", [](Setup& s) { s.args({"-v"}); },
             refused_option},
            {"relative volume path", "-v volume1 (departure: a volume path must begin with \"/\")",
             [](Setup& s) { s.args({"-v", "volume1"}); }, refused_volume('v')},
            {"relative volume path with -r", "-r volume1 (departure: a volume path must begin with \"/\")",
             [](Setup& s) { s.args({"-r", "volume1"}); }, refused_volume('r')},
            {"-d outside the installation environment", "-d on a running system (/initrd present)",
             [](Setup& s) {
                 s.wrap("/bin/mount");
                 s.args({"-d", kPackageDir});
             },
             {.code = 255,
              .record = "A:0",
              .logged = {"Bad parameters: is network install: 0"},
              .backup_left = true,
              .also =
                  [](const Appliance&, const RunResult& r, std::vector<std::string>& findings) {
                      if (r.calls.contains("mount")) {
                          findings.push_back("mounted something");
                      }
                  }}},
            {"-d: the installed root cannot be mounted",
             "installation environment of a disk model whose /dev/sda1 holds no file system",
             [](Setup& s) {
                 installation_environment(s);
                 unmountable_disk_model(s);
                 s.args({"-d", kPackageDir});
             },
             {.code = 5,
              .record = "A:0",
              .logged = {"mount root partition failed. devPath=/dev/sda1, path=/tmpRoot",
                         "fail to mount root partition at /tmpRoot"},
              .backup_left = true}},
            {"current directory cannot be opened", "open(\".\") of the start directory fails with EACCES",
             [](Setup& s) { s.answer(fail_call("open(.)", open_calls(), EACCES, 1, ".")); },
             {.code = 1,
              .stage = 'A',
              .logged = {"fail to open current directory. errno=13, Permission denied",
                         "Failed to accomplish the update! (errno = 1)"},
              .backup_left = true}},
            {"package directory cannot be entered", "the program file lies in / (its directory part is empty)",
             [](Setup& s) {
                 s.request.program = "/updater";
                 s.then([](Appliance& a) { ASSERT_TRUE(a.install_tree(updater_binary(), "/updater")); });
             },
             {.code = 3,
              .stage = 'A',
              .logged = {"fail to chdir, errno = 2, No such file or directory",
                         "Failed to accomplish the update! (errno = 3)"},
              .update_log_upgrades = 0,
              .backup_left = true}},
        });
}

}  // namespace

FAULT_TABLE(CommandLineFaults, rows);

}  // namespace faults
