// What must survive a power cut, seen in the system calls of real runs: each
// update log line is forced to disk before the next one is written, and a
// key-value file that already exists (the message file, the volume size
// marker) is replaced only by renaming a temporary file that was written,
// forced to disk and closed first. A file that did not exist is written in
// place and forced to disk before it is closed.
#include "boot_media.h"
#include "syscall_trace.h"

#include <functional>

using namespace applsim;
using namespace scenario;

namespace {

constexpr const char* kUpdateLog = "/var/log/vexaupdate.log";
constexpr const char* kMessageFile = "/tmp/update.message";
constexpr const char* kVolumeSizeMarker = "/volume1/.manutil_volume_size";
constexpr const char* kTracePrefix = "/.sim/trace/run";

// A trace made by hand, one call a line, as "strace -y" writes them.
std::vector<ProcessTrace> hand_trace(const std::string& text)
{
    return {{"by hand", parse_trace(text)}};
}

}  // namespace

// The checks themselves, on traces with each fault the runs must not have.
TEST(DurabilityTraceCheck, FindsEveryWrongOrder)
{
    const std::string log_open = "openat(AT_FDCWD</>, \"/log\", O_RDWR|O_CREAT|O_APPEND, 0666) = 3</log>\n";
    const std::string temp_open =
        "openat(AT_FDCWD</>, \"/kv.AbCdEf\", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 4</kv.AbCdEf>\n";
    struct Case {
        const char* name;
        std::string trace;
        bool log_ok;
        int log_lines;  // counted when the order is right
        bool replace_ok;
        int replacements;
        bool created_ok;  // "/kv" created once under its own name, forced before its close
    };
    const std::string kv_create = "openat(AT_FDCWD</>, \"/kv\", O_WRONLY|O_CREAT|O_TRUNC, 0644) = 5</kv>\n";
    const std::string kv_write = "write(5</kv>, \"k=v\\n\", 4) = 4\n";
    const std::string kv_created = kv_create + kv_write + "fsync(5</kv>) = 0\nclose(5</kv>) = 0\n";
    const Case cases[] = {
        {"two lines, each forced (results padded as strace lines them up)",
         log_open + "write(3</log>, \"one\\n\", 4) = 4\nfsync(3</log>)       = 0\nclose(3</log>)   = 0\n" + log_open +
             "write(3</log>, \"two\\n\", 4) = 4\nfdatasync(3</log>) = 0\nclose(3</log>) = 0\n",
         true, 2, true, 0, false},
        {"a line in two writes, then forced",
         log_open + "write(3</log>, \"o\", 1) = 1\nwrite(3</log>, \"ne\\n\", 3) = 3\nfsync(3</log>) = 0\nclose(3</log>) = 0\n",
         true, 1, true, 0, false},
        {"a line closed without its sync",
         log_open + "write(3</log>, \"one\\n\", 4) = 4\nclose(3</log>) = 0\n", false, 0, true, 0, false},
        {"a failed sync does not count",
         log_open + "write(3</log>, \"one\\n\", 4) = 4\nfsync(3</log>) = -1 EIO (Input/output error)\nclose(3</log>) = 0\n",
         false, 0, true, 0, false},
        {"the second line written before the first was forced",
         log_open + "write(3</log>, \"one\\n\", 4) = 4\nwrite(3</log>, \"two\\n\", 4) = 4\nfsync(3</log>) = 0\n", false,
         0, true, 0, false},
        {"temporary written, forced, closed, renamed",
         temp_open + "write(4</kv.AbCdEf>, \"k=v\\n\", 4) = 4\nfsync(4</kv.AbCdEf>) = 0\n"
                     "fchown(4</kv.AbCdEf>, 0, 0) = 0\nclose(4</kv.AbCdEf>) = 0\nrename(\"/kv.AbCdEf\", \"/kv\") = 0\n",
         true, 0, true, 1, false},
        {"temporary renamed before its close",
         temp_open + "write(4</kv.AbCdEf>, \"k=v\\n\", 4) = 4\nfsync(4</kv.AbCdEf>) = 0\n"
                     "renameat(AT_FDCWD</>, \"/kv.AbCdEf\", AT_FDCWD</>, \"/kv\") = 0\nclose(4</kv>) = 0\n",
         true, 0, false, 0, false},
        {"temporary never forced",
         temp_open + "write(4</kv.AbCdEf>, \"k=v\\n\", 4) = 4\nclose(4</kv.AbCdEf>) = 0\nrename(\"/kv.AbCdEf\", \"/kv\") = 0\n",
         true, 0, false, 0, false},
        {"temporary written again after its sync",
         temp_open + "write(4</kv.AbCdEf>, \"k=\", 2) = 2\nfsync(4</kv.AbCdEf>) = 0\nwrite(4</kv.AbCdEf>, \"v\\n\", 2) = 2\n"
                     "close(4</kv.AbCdEf>) = 0\nrename(\"/kv.AbCdEf\", \"/kv\") = 0\n",
         true, 0, false, 0, false},
        {"the target written in place",
         "openat(AT_FDCWD</>, \"/kv\", O_WRONLY|O_TRUNC) = 5</kv>\nwrite(5</kv>, \"k=v\\n\", 4) = 4\n"
         "fsync(5</kv>) = 0\nclose(5</kv>) = 0\n",
         true, 0, false, 0, false},
        {"the target created, forced, closed", kv_created, true, 0, false, 0, true},
        {"the target created and closed before it was forced",
         kv_create + kv_write + "close(5</kv>) = 0\nfsync(5</kv>) = -1 EBADF (Bad file descriptor)\n", true, 0, false, 0,
         false},
        {"the target created but never written", kv_create + "close(5</kv>) = 0\n", true, 0, true, 0, false},
        {"the target created twice", kv_created + kv_created, true, 0, false, 0, false},
        {"the target created, then a temporary renamed onto it",
         kv_created + temp_open + "write(4</kv.AbCdEf>, \"k=v\\n\", 4) = 4\nfsync(4</kv.AbCdEf>) = 0\n"
                                  "close(4</kv.AbCdEf>) = 0\nrename(\"/kv.AbCdEf\", \"/kv\") = 0\n",
         true, 0, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ProcessTrace> traces = hand_trace(c.trace);
        int lines = -1;
        EXPECT_EQ(static_cast<bool>(lines_forced_one_by_one(traces, "/log", &lines)), c.log_ok);
        if (c.log_ok) {
            EXPECT_EQ(lines, c.log_lines);
        }
        int replacements = -1;
        EXPECT_EQ(static_cast<bool>(replaced_through_forced_temporary(traces, "/kv", &replacements)), c.replace_ok);
        if (c.replace_ok) {
            EXPECT_EQ(replacements, c.replacements);
        }
        EXPECT_EQ(static_cast<bool>(created_and_forced(traces, "/kv")), c.created_ok);
    }
}

// Runs traced from start to end: a complete update that replaces the volume
// size marker, a refused one that replaces the message file, and a refused
// one that creates it.
TEST(DurabilityTrace, LogLinesAndKeyValueRewrites)
{
    // strace starts the program itself: a 32-bit updater that this kernel
    // runs only under the emulator would not start, and under the emulator
    // the calls seen would be the emulator's. The sequence of calls is the
    // same source in both builds; the 64-bit run proves it.
    if (updater_is_32bit()) {
        GTEST_SKIP() << "the call trace follows the 64-bit updater";
    }
    enum class KeyValueWrite { Replaced, Created };
    struct KeyValueFile {
        const char* path;
        KeyValueWrite how;
    };
    struct Case {
        const char* name;
        std::function<void(ApplianceProfile&, PackageSpec&)> setup;
        std::vector<FileSpec> before_run;  // files of the appliance before the run
        int code;
        std::vector<std::string> log_texts;
        std::vector<KeyValueFile> key_value_files;
    };
    auto system_2_0 = [](ApplianceProfile& p, PackageSpec&) {
        kv_set(&p.system_version, "majorversion", "2");
        kv_set(&p.system_version, "minorversion", "0");
    };
    const Case cases[] = {
        {"a complete update of the boot media and the volume",
         [](ApplianceProfile&, PackageSpec& pkg) { pkg.files["createvolume"] = PackageFile::with("102400\n"); },
         {{kVolumeSizeMarker, "# by an earlier run\nsize=1\n"}},
         0,
         {"Start of the update...", "Upgrade from version 5.2.0.5644 to version 6.2.0.25556",
          "Congratulations!! The update has been completed!!"},
         {{kVolumeSizeMarker, KeyValueWrite::Replaced}}},
        {"a refusal with a message file from an earlier run", system_2_0,
         {{kMessageFile, "other=\"kept\"\nextramsg=\"an older sentence\"\n"}},
         20,
         {"Start of the update...", "Failed to accomplish the update! (errno = 20)"},
         {{kMessageFile, KeyValueWrite::Replaced}}},
        {"a refusal without a message file", system_2_0, {}, 20,
         {"Start of the update...", "Failed to accomplish the update! (errno = 20)"},
         {{kMessageFile, KeyValueWrite::Created}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceProfile profile = sample_profile();
        PackageSpec pkg = flash_package();
        c.setup(profile, pkg);
        profile.files.insert(profile.files.end(), c.before_run.begin(), c.before_run.end());
        profile.files.push_back({"/.sim/trace/.keep", ""});  // makes the trace folder
        auto appliance = appliance_with(pkg, profile);
        ASSERT_NE(appliance, nullptr);

        RunResult r = appliance->run(with_syscall_trace(updater_request(), kTracePrefix));

        ASSERT_TRUE(r.exited(c.code)) << r.describe();
        EXPECT_EQ(log_texts(r), c.log_texts);
        std::vector<ProcessTrace> traces = read_traces(*appliance, kTracePrefix);
        ASSERT_FALSE(traces.empty()) << "no trace of the run";
        int lines = 0;
        EXPECT_TRUE(lines_forced_one_by_one(traces, kUpdateLog, &lines));
        EXPECT_EQ(lines, static_cast<int>(c.log_texts.size())) << "lines written to the update log";
        for (const KeyValueFile& file : c.key_value_files) {
            SCOPED_TRACE(file.path);
            if (file.how == KeyValueWrite::Replaced) {
                int replacements = 0;
                EXPECT_TRUE(replaced_through_forced_temporary(traces, file.path, &replacements));
                EXPECT_EQ(replacements, 1);
            } else {
                EXPECT_TRUE(created_and_forced(traces, file.path));
            }
        }
    }
}
