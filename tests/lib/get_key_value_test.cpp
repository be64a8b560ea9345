// The key lookup command as its callers use it: only the first line of its
// standard output counts, a flag is on when that line starts with "yes", a
// BIOS version is the number at its start.
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace test_support;

namespace {

// Path of the built tool, fixed when the test is compiled; it is also argv[0] for every run.
const char* const kTool = BUILD_DIR "/tools/get_key_value";

// What one run left behind: all of standard output, all of standard error, and the exit status,
// which stays -1 when the pipes could not be made or the tool did not exit normally.
struct ToolRun {
    std::string out;
    std::string err;
    int exit_code = -1;
};

ToolRun run_tool(const std::vector<std::string>& args)
{
    ToolRun r;
    int out[2], err[2];
    // O_CLOEXEC closes these ends in the child at exec, but the copies dup2 makes on descriptors 1
    // and 2 do not carry the flag, so the tool still writes into the pipes.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return r;
    }
    // The strings stay alive in args until run_tool returns, so the list can point at them; it
    // ends with the null execv needs.
    std::vector<char*> argv{const_cast<char*>(kTool)};
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(kTool, argv.data());
        // Reached only when execv failed; _exit skips the parent's buffered output and test
        // framework handlers, and 127 is the shell's status for a command that could not run.
        _exit(127);
    }
    // Until the parent drops its own write ends, the reads below could never reach end of file,
    // even after the tool exits.
    close(out[1]);
    close(err[1]);
    r.out = read_all(out[0]);  // the error output is small: no deadlock
    r.err = read_all(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

// The same file serves every key: quotes and trailing blanks or CR go, keys match whole, comment
// lines are skipped, and an empty '=' line for a key ends the lookup with status 1 even when a ':'
// line follows, while an empty ':' line such as the first Version is passed over.
TEST(GetKeyValue, PrintsTheValueAsTheFirstLine)
{
    ScratchDir dir;
    const std::string conf = dir / "vexainfo.conf";
    ASSERT_TRUE(write_file(conf,
                           "# comment=1\n"
                           "unique=\"vexa_x86_model\"\n"
                           "support_ubifs_volume = \"yes\"\n"
                           "supportraid=yes\n"
                           "majorversion=\"6\"\n"
                           "empty=\n"
                           "quoted_empty=\"\"\n"
                           "Vendor Name = \"Acme\"\n"
                           "  System ROM ID : 1234 \n"
                           "ROM File ROM ID=5678\n"
                           "BIOS Date\t:\t2021/01/02  \r\n"
                           "Version :\n"
                           "Version : 77\n"
                           "System ROM IDX : 9\n"
                           // A key without a value, then a line that would
                           // give one in the tool output form.
                           "nothing=\n"
                           "nothing : yes\n"
                           "Empty ID =\n"
                           "Empty ID : 3\n"));
    struct Case {
        const char* key;
        const char* out;
        int exit_code;
    } cases[] = {
        {"unique", "vexa_x86_model\n", 0},
        {"support_ubifs_volume", "yes\n", 0},
        {"supportraid", "yes\n", 0},
        {"majorversion", "6\n", 0},
        {"quoted_empty", "\n", 0},
        {"Vendor Name", "Acme\n", 0},
        {"System ROM ID", "1234\n", 0},
        {"ROM File ROM ID", "5678\n", 0},
        {"BIOS Date", "2021/01/02\n", 0},
        {"Version", "77\n", 0},
        {"empty", "", 1},
        {"nothing", "", 1},
        {"Empty ID", "", 1},
        {"comment", "", 1},
        {"System ROM", "", 1},
        {"ROM ID", "", 1},
        {"missing", "", 1},
        {"", "", 1},
    };
    for (const auto& c : cases) {
        ToolRun r = run_tool({conf, c.key});
        EXPECT_EQ(r.out, c.out) << c.key;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.key;
    }
}

// A path that cannot be read as a file, absent or a directory, gives status 1 and no output, just
// as an absent key does.
TEST(GetKeyValue, MissingFileOrDirectoryPrintsNothing)
{
    ScratchDir dir;
    for (const std::string& path : {dir / "missing", dir.path()}) {
        ToolRun r = run_tool({path, "unique"});
        EXPECT_EQ(r.out, "") << path;
        EXPECT_EQ(r.exit_code, 1) << path;
    }
}

// A 3 MiB line comes first and the 1 MiB value must come out whole in both forms; EXPECT_TRUE
// keeps a failure from printing megabytes.
TEST(GetKeyValue, LongValuesArePrintedWhole)
{
    ScratchDir dir;
    const std::string value(1 << 20, 'v');
    const std::string path = dir / "big";
    ASSERT_TRUE(write_file(path, std::string(3 << 20, 'x') + "\nk=\"" + value + "\"\nTool Key : " + value + "\n"));
    ToolRun kv = run_tool({path, "k"});
    EXPECT_TRUE(kv.out == value + "\n");
    EXPECT_EQ(kv.exit_code, 0);
    ToolRun tool = run_tool({path, "Tool Key"});
    EXPECT_TRUE(tool.out == value + "\n");
    EXPECT_EQ(tool.exit_code, 0);
}

// Zero, one and three arguments each give status 2, nothing on standard output, and a usage text
// whose sample shows the ':' form.
TEST(GetKeyValue, WrongArgumentCountPrintsTheUsageWithTheSeparatorRule)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"file"}, std::vector<std::string>{"a", "b", "c"}}) {
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.exit_code, 2) << args.size();
        EXPECT_EQ(r.out, "") << args.size();
        EXPECT_NE(r.err.find("Usage: get_key_value FILE KEY"), std::string::npos);
        EXPECT_NE(r.err.find("System ROM ID : 1234"), std::string::npos);
    }
}
