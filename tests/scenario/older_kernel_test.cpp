// The updater on the kernels the appliances run today, from 2.6.32 on. The
// static programs carry no kernel check of their own, so what they can do
// there is what the kernel answers: every call younger than the kernel fails
// (statx, getrandom, rseq, clone3, pidfd_open ...), fstatat refuses the
// AT_EMPTY_PATH that the C library's fstat is built on before 2.6.39, and
// uname names the older release, which picks the BIOS drivers. Each row is a
// complete update with the boot media, the factory loader and a BIOS flash
// on the board whose driver row that release selects; the row of this
// machine's kernel is also where a complete update with a BIOS flash is
// checked at all (the tool of the kernel's word size, no backup left).
#include "boot_media.h"

#include "sim/appliance/older_kernel.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <map>
#include <set>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace applsim;
using namespace scenario;

namespace {

constexpr const char* kInsydeTool = "H2OFFT-Lx64";

enum class Board { Ami, Insyde };

struct KernelRow {
    const char* name;
    std::optional<KernelVersion> kernel;  // nullopt: this machine's
    Board board;
    // AMI: the driver that "amifldrv_mod.o" must link to. Insyde: the
    // package's drivers that the system's isfl and lfdd drivers are copied from.
    std::vector<std::string> drivers;
};

void PrintTo(const KernelRow& row, std::ostream* os)
{
    *os << row.name;
}

// Whether this machine's kernel starts a 32-bit program itself (otherwise
// the simulator runs it under the emulator, which makes the calls for it).
bool kernel_runs_32bit_programs()
{
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        const std::string program = get_key_value_binary();
        char* argv[] = {const_cast<char*>("get_key_value"), nullptr};
        execv(program.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

// Why a row cannot run with the updater under test, or empty.
std::string cannot_answer(const std::optional<KernelVersion>& kernel)
{
    if (!kernel) {
        return "";
    }
    if (updater_is_32bit() && !kernel_runs_32bit_programs()) {
        return "the 32-bit updater runs under the emulator here, which makes its calls on this machine's "
               "kernel: not proven for the 32-bit programs on this kernel are the fstat way around "
               "(fstat64 after fstatat64's AT_EMPTY_PATH is refused), statx's fall back to fstatat64, "
               "clone3's to clone, the 32-bit time calls after the 64-bit ones' ENOSYS, getrandom's "
               "clock seed, running without rseq, and the BIOS driver picked from uname's release; "
               "OlderKernelI686.CallsYoungerThan2632HaveAWayAround only checks that each young call "
               "the emulator's trace shows has a listed way around";
    }
    // The loader of a dynamically linked build stats its libraries with
    // fstat's AT_EMPTY_PATH before the program's first line.
    if (updater_is_dynamic() && *kernel < KernelVersion {2, 6, 39}) {
        return "the dynamic loader of the sanitizer build cannot start on a kernel before 2.6.39";
    }
    return "";
}

void prepare_board(const KernelRow& row, PackageSpec& pkg, ApplianceProfile& profile)
{
    if (row.board == Board::Insyde) {
        // The maker's board, whose system has no drivers yet: the package's
        // are copied to the module folder.
        profile.product_name = "Tavrenk\n";
        profile.files.push_back({"/lib/modules/modules.dep", ""});
        pkg.bios = PackageBios::insyde;
    } else {
        pkg.bios = PackageBios::ami;
    }
}

class OlderKernel : public ::testing::TestWithParam<KernelRow> {};

}  // namespace

TEST_P(OlderKernel, CompleteUpdateWithTheBoardsBiosDrivers)
{
    const KernelRow& row = GetParam();
    if (std::string why = cannot_answer(row.kernel); !why.empty()) {
        GTEST_SKIP() << why;
    }
    PackageSpec pkg = flash_package();
    ApplianceProfile profile = sample_profile();
    prepare_board(row, pkg, profile);
    auto appliance = appliance_with(pkg, profile);
    ASSERT_NE(appliance, nullptr);
    if (row.board == Board::Ami) {
        ASSERT_TRUE(install_older_ami_bios(*appliance));
    }
    ImageTree before = appliance->boot_tree().value_or(ImageTree {});
    const std::optional<ImageTree> factory_before = appliance->factory_tree();
    ASSERT_TRUE(factory_before);
    RunRequest request = polled_updater_request();
    request.older_kernel = row.kernel;
    request.trace_progress = true;

    RunResult r = appliance->run(request);

    ASSERT_TRUE(r.exited(0)) << r.describe();
    // Every record written, in order: the kernel's answers change none of
    // them. Only the AMI tool's flash adds "P" 90 and its pause.
    std::vector<std::string> written = {"A:0", "A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80"};
    if (row.board == Board::Ami) {
        written.push_back("P:90");
    }
    for (const char* record : {"P:100", "C:0", "C:0", "C:70", "C:100", "R:0", "R:0"}) {
        written.push_back(record);
    }
    EXPECT_EQ(traced_records(r), written);
    std::vector<std::string> seen = polled_records(*appliance);
    EXPECT_TRUE(is_subsequence(seen, {"A:0", "A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:70", "P:80", "P:90",
                                      "P:100", "C:0", "C:70", "C:100", "R:0"}))
        << testing::PrintToString(seen);
    // The records that last (the pause before the verification) and the last
    // one were seen: the interface followed the run to its end.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "P:60"), seen.end()) << testing::PrintToString(seen);
    EXPECT_EQ(seen.empty() ? "" : seen.back(), "R:0") << testing::PrintToString(seen);
    EXPECT_EQ(r.progress, "R:0:        ");
    EXPECT_EQ(log_texts(r).back(), "Congratulations!! The update has been completed!!");
    EXPECT_EQ(appliance->boot_tree(), installed_boot_partition(*appliance, before));
    EXPECT_EQ(appliance->factory_tree(), installed_factory_partition(*appliance, *factory_before));
    EXPECT_FALSE(appliance->exists(kBackupFolder));
    EXPECT_TRUE(appliance->exists("/volume1/VexaUpgrade.tar"));
    EXPECT_TRUE(r.mounts_left.empty());
    expect_boot_device_released(r);

    if (row.board == Board::Ami) {
        EXPECT_TRUE(logged(r, "BIOS upgrade finished!")) << r.describe();
        // The flash tool built for the kernel's word size, never the other.
        const std::string other_tool = ami_tool() == "afulnx_26_32" ? "afulnx_26_64" : "afulnx_26_32";
        EXPECT_FALSE(r.calls[ami_tool()].empty()) << r.describe();
        EXPECT_TRUE(r.calls[other_tool].empty()) << r.describe();
        std::string link(4096, '\0');
        const std::string driver = appliance->host_path(std::string(kPackageDir) + "/amifldrv_mod.o");
        ssize_t n = readlink(driver.c_str(), link.data(), link.size());
        link.resize(n > 0 ? static_cast<size_t>(n) : 0);
        // A 32-bit kernel takes the one 32-bit driver whatever its release.
        EXPECT_EQ(link, updater_is_32bit() ? "amifldrv_mod32.o" : row.drivers[0]);
    } else {
        EXPECT_FALSE(r.calls[kInsydeTool].empty()) << r.describe();
        EXPECT_EQ(appliance->read_file("/lib/modules/isfl_drv_x64.ko"), package_file(*appliance, row.drivers[0]));
        EXPECT_EQ(appliance->read_file("/lib/modules/lfdd_drv.ko"), package_file(*appliance, row.drivers[1]));
    }
}

// The last row is this machine's kernel: the package has no driver of its
// own for it, so the AMI tool takes the generic 64-bit one.
INSTANTIATE_TEST_SUITE_P(
    Kernels, OlderKernel,
    ::testing::Values(KernelRow {"ami_2_6_32", KernelVersion {2, 6, 32}, Board::Ami, {"amifldrv_mod64_2_6_32.o"}},
                      KernelRow {"insyde_2_6_32", KernelVersion {2, 6, 32}, Board::Insyde,
                                 {"isfl_drv_x64.ko", "lfdd_drv.ko"}},
                      KernelRow {"ami_3_2_11", KernelVersion {3, 2, 11}, Board::Ami, {"amifldrv_mod64_3_2_11.o"}},
                      KernelRow {"insyde_3_2_40", KernelVersion {3, 2, 40}, Board::Insyde,
                                 {"isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko"}},
                      KernelRow {"ami_3_10_35", KernelVersion {3, 10, 35}, Board::Ami, {"amifldrv_mod64_3_10_35.o"}},
                      KernelRow {"ami_this_machine", std::nullopt, Board::Ami, {"amifldrv_mod64.o"}}),
    [](const ::testing::TestParamInfo<KernelRow>& info) { return std::string(info.param.name); });

namespace {

// Every entry under `root` with its type, size and modification time: a
// refused run must leave each of them as it was.
std::map<std::string, std::string> files_and_stamps(const std::string& root)
{
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) == 0) {
            out[entry.path().string().substr(root.size())] =
                std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        }
    }
    return out;
}

}  // namespace

// On the oldest kernel the analysis still refuses what it must, with its own
// code and before anything is touched.
TEST(OlderKernelRefusal, PackageForAnotherModelOn2632)
{
    const KernelVersion kernel {2, 6, 32};
    if (std::string why = cannot_answer(kernel); !why.empty()) {
        GTEST_SKIP() << why;
    }
    PackageSpec pkg = flash_package();
    pkg.version.unique = "vexacorp_x86_vs3000";
    auto appliance = appliance_with(pkg);
    ASSERT_NE(appliance, nullptr);
    const std::optional<ImageTree> boot = appliance->boot_tree();
    const std::optional<ImageTree> factory = appliance->factory_tree();
    const std::map<std::string, std::string> volume = files_and_stamps(appliance->host_path("/volume1"));
    ASSERT_TRUE(boot && factory);
    RunRequest request = updater_request();
    request.older_kernel = kernel;

    RunResult r = appliance->run(request);

    expect_refused(r, 12, nullptr);
    EXPECT_TRUE(logged(r, "Org Unique = [vexacorp_x86_vs2000], New Unique=[vexacorp_x86_vs3000]"));
    // Nothing else changes: both partitions and the data volume as they were,
    // no BIOS tool run, nothing left mounted.
    EXPECT_EQ(appliance->boot_tree(), boot);
    EXPECT_EQ(appliance->factory_tree(), factory);
    EXPECT_EQ(files_and_stamps(appliance->host_path("/volume1")), volume);
    EXPECT_TRUE(r.calls[ami_tool()].empty()) << r.describe();
    EXPECT_TRUE(r.mounts_left.empty());
}

// A failure on the oldest kernel takes the same way back as on this one:
// the verification fails five times, the boot partition is restored from
// the backup and the run ends with code 21, each record in its place.
TEST(OlderKernelFailure, VerificationFailsAndRollsBackOn2632)
{
    const KernelVersion kernel {2, 6, 32};
    if (std::string why = cannot_answer(kernel); !why.empty()) {
        GTEST_SKIP() << why;
    }
    PackageSpec pkg = flash_package();
    pkg.bios = PackageBios::ami;
    auto appliance = appliance_with(pkg);
    ASSERT_NE(appliance, nullptr);
    // The package's list names a checksum no image of it has.
    std::string list;
    for (const std::string& line : lines(package_file(*appliance, "checksum.vexa"))) {
        list += (line.find("zImage") == std::string::npos ? "" : "1") + line + "\n";
    }
    ASSERT_TRUE(appliance->write_file(std::string(kPackageDir) + "/checksum.vexa", list));
    const std::optional<ImageTree> boot = appliance->boot_tree();
    const std::optional<ImageTree> factory = appliance->factory_tree();
    ASSERT_TRUE(boot && factory);
    RunRequest request = traced_updater_request();
    request.older_kernel = kernel;
    // The five pauses before the verifications wait for hardware the
    // simulator does not have: a rule of the run, beside the kernel's.
    request.syscall_rules.push_back(pause_until_exists("no pause", "/"));

    RunResult r = appliance->run(request);

    ASSERT_TRUE(r.exited(21)) << r.describe();
    std::vector<std::string> written = {"A:0", "A:10", "P:0", "P:10", "P:30", "P:40"};
    for (int attempt = 0; attempt < 5; ++attempt) {
        written.push_back("P:60");
    }
    written.push_back("P:-21");
    EXPECT_EQ(traced_records(r), written);
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_TRUE(logged(r, "failed to verify images, retry " + std::to_string(attempt))) << r.describe();
    }
    EXPECT_TRUE(logged(r, "Restoring [zImage]")) << r.describe();
    EXPECT_EQ(appliance->boot_tree(), boot);
    EXPECT_EQ(appliance->factory_tree(), factory);
    EXPECT_TRUE(r.calls[ami_tool()].empty()) << r.describe();
    EXPECT_TRUE(r.mounts_left.empty());
    expect_boot_device_released(r);
}

// Where this machine runs the 32-bit programs under the emulator, the
// emulator makes their calls on this machine's kernel, so no older kernel's
// answer can reach them. Their calls are checked instead: every call of a
// complete update, taken from the emulator's trace, that 2.6.32 does not
// have must be one the program gets on without. QEMU_STRACE is read by the
// emulator only, never by the programs.
TEST(OlderKernelI686, CallsYoungerThan2632HaveAWayAround)
{
    if (!updater_is_32bit()) {
        GTEST_SKIP() << "checks the 32-bit build";
    }
    if (kernel_runs_32bit_programs()) {
        GTEST_SKIP() << "this machine runs 32-bit programs itself: the Kernels rows give them the older answers";
    }
    // Each call younger than 2.6.32 that the 32-bit programs make, and what
    // they do when it fails with ENOSYS.
    const std::map<std::string, std::string> ways_around = {
        {"statx", "the C library's stat falls back to fstatat64 (and fstat through it to fstat64, "
                  "lib/fstat_old_kernels.cpp)"},
        {"rseq", "the C library runs without restartable sequences"},
        {"clone3", "the C library's spawn falls back to clone"},
        {"getrandom", "the checksum check's sample position falls back to a seed from the clock"},
        {"clock_gettime64", "the C library falls back to the 32-bit time call"},
        {"clock_nanosleep_time64", "the C library falls back to the 32-bit time call"},
        {"rt_sigtimedwait_time64", "the C library falls back to the 32-bit time call"},
        {"ppoll_time64", "the C library falls back to the 32-bit time call"},
        {"pselect6_time64", "the C library falls back to the 32-bit time call"},
        {"futex_time64", "the C library falls back to the 32-bit time call"},
        {"utimensat_time64", "the C library falls back to the 32-bit time call"},
        {"syncfs", "a partition is written out with the whole sync instead (lib/durable_file.cpp)"},
    };
    PackageSpec pkg = flash_package();
    pkg.bios = PackageBios::ami;
    auto appliance = appliance_with(pkg);
    ASSERT_NE(appliance, nullptr);
    ASSERT_TRUE(install_older_ami_bios(*appliance));
    RunRequest request = updater_request();
    request.env = {"QEMU_STRACE=1"};

    RunResult r = appliance->run(request);

    ASSERT_TRUE(r.exited(0)) << r.describe();
    // The trace's lines: "<pid> <call>(<arguments>) = <result>".
    std::set<std::string> calls;
    for (const std::string& line : lines(r.stderr_text)) {
        size_t name = line.find(' ');
        size_t open = line.find('(');
        if (name == std::string::npos || open == std::string::npos || open <= name + 1 ||
            line.find_first_not_of("0123456789") != name) {
            continue;
        }
        calls.insert(line.substr(name + 1, open - name - 1));
    }
    // The trace was read: a complete update opens files and starts commands.
    ASSERT_TRUE(calls.contains("openat") || calls.contains("open")) << ::testing::PrintToString(calls);
    for (const std::string& call : calls) {
        const YoungCall* young = young_call_named(call);
        if (young != nullptr) {
            EXPECT_TRUE(ways_around.contains(call))
                << call << " came with " << young->since.text() << " and the program has no way around it";
        }
    }
}
