// The checksum file check runs "/usr/bin/cksum" and writes /tmp/cksum.tmp,
// both fixed paths of this machine. Every test that runs the check does so
// in a child in a private mount namespace, with a fresh tmpfs over /tmp (the
// listed files live there too) and a cksum bound over /usr/bin/cksum: the
// project's stand-in, or a small script written by the test for a fault.
// Everything vanishes with the child.
#include "lib/cksum.h"
#include "lib/error.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace test_support;

namespace {

const std::string kDir = "/tmp/d";
const std::string kWork = "/tmp/work";  // the check's working directory
const std::string kCalls = "/tmp/sim/.sim/calls/cksum";

std::string hex(int code)
{
    char text[16];
    snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code));
    return text;
}

// CRC-32 as zlib computes it, which is what "cksum -o 3" prints first.
std::string crc_of(const std::string& data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return std::to_string(crc ^ 0xFFFFFFFFu);
}

std::string entry(const std::string& checksum, long long size, const std::string& name, long long position,
                  long long value)
{
    return checksum + " " + std::to_string(size) + " " + name + " " + std::to_string(position) + " " +
           std::to_string(value) + "\n";
}

// A checksum line for a regular file with `content`.
std::string entry_for(const std::string& content, const std::string& name, long long position, long long value)
{
    return entry(crc_of(content), static_cast<long long>(content.size()), name, position, value);
}

void put(const std::string& name, const std::string& content, mode_t mode = 0644)
{
    write_file(kDir + "/" + name, content, mode);
}

void put_list(const std::string& text, const std::string& dir = kDir)
{
    write_file(dir + "/" CKSUM_LIST_NAME, text);
}

int check(const std::string& dir = kDir)
{
    return cksum_file_check(dir.c_str());
}

// The argument lists the stand-in was called with since the last look.
std::vector<std::vector<std::string>> take_calls()
{
    std::string text;
    read_file(kCalls, text);
    unlink(kCalls.c_str());
    std::vector<std::vector<std::string>> calls;
    for (const std::string& record : lines(text)) {
        std::vector<std::string> words;
        std::string word;
        for (size_t i = 0; i < record.size(); ++i) {
            if (record[i] == '\t') {
                words.push_back(word);
                word.clear();
            } else if (record[i] == '\\' && i + 1 < record.size() && record[i + 1] == '\\') {
                word.push_back('\\');
                ++i;
            } else {
                word.push_back(record[i]);
            }
        }
        words.push_back(word);
        words.erase(words.begin());  // the working directory
        calls.push_back(words);
    }
    return calls;
}

std::vector<std::string> cksum_call(const std::string& path)
{
    return {CKSUM_TOOL_PATH, "-o", "3", path};
}

struct World {
    std::string script;      // empty: the cksum stand-in
    bool as_nobody = false;  // the check runs as "nobody", so file permissions apply
};

// Runs `body` in a child in a private mount namespace: tmpfs over /tmp, the
// tool over /usr/bin/cksum, an empty kDir, and kWork as the working
// directory. gtest failures in the child are printed there and become its
// exit status. An alarm ends a child that hangs.
int world_result(const World& world, const std::function<void()>& body)
{
    return run_in_private_mounts([&] {
        alarm(120);
        std::string standin;
#ifdef CKSUM_STANDIN_PATH
        standin = CKSUM_STANDIN_PATH;
#endif
        // The stand-in lies in the build tree, which may itself be under
        // /tmp: it is bound in place before the tmpfs hides it.
        if (world.script.empty() &&
            (standin.empty() || mount(standin.c_str(), CKSUM_TOOL_PATH, nullptr, MS_BIND, nullptr) != 0)) {
            return kSetupFailed;
        }
        if (mount("cksumtest", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
            return kSetupFailed;
        }
        if (!world.script.empty() && (!write_file("/tmp/tool", world.script, 0755) ||
                                      mount("/tmp/tool", CKSUM_TOOL_PATH, nullptr, MS_BIND, nullptr) != 0)) {
            return kSetupFailed;
        }
        // The stand-in records its calls under SIM_ROOT, here inside the tmpfs.
        if (setenv("SIM_ROOT", "/tmp/sim", 1) != 0 || mkdir("/tmp/sim", 0777) != 0 || chmod("/tmp/sim", 0777) != 0 ||
            mkdir(kDir.c_str(), 0777) != 0 || chmod(kDir.c_str(), 0777) != 0 || mkdir(kWork.c_str(), 0777) != 0 ||
            chmod(kWork.c_str(), 0777) != 0 || chdir(kWork.c_str()) != 0) {
            return kSetupFailed;
        }
        if (world.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            return kSetupFailed;
        }
        body();
        fflush(stdout);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

void in_world(const World& world, const std::function<void()>& body)
{
    EXPECT_EQ(world_result(world, body), 0) << "the check's child failed (its report is above)";
}

#ifdef CKSUM_STANDIN_PATH
constexpr bool kHaveStandin = true;
#else
constexpr bool kHaveStandin = false;
#endif
#define SKIP_WITHOUT_STANDIN()                                              \
    do {                                                                    \
        if (!kHaveStandin) {                                                \
            GTEST_SKIP() << "the cksum stand-in is not part of this build"; \
        }                                                                   \
    } while (0)

const std::string kDigits = "0123456789";  // bytes 48 to 57

// From here on this process's getrandom fails with ENOSYS, as on the kernels
// before 3.17 that appliances still run.
bool refuse_getrandom()
{
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#else
    constexpr unsigned kArch = AUDIT_ARCH_I386;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    unsigned char bits[4];
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
           getrandom(bits, sizeof bits, GRND_NONBLOCK) == -1 && errno == ENOSYS;
}

}  // namespace

TEST(CksumLineSplit, WordsAreCutAtTheirLimitsAndTheRestIsTheNextField)
{
    const std::string long_name(256, 'n');
    struct Case {
        std::string line;
        int result;
        std::vector<std::string> fields;
    } cases[] = {
        {"1 2 name 3 4", 0, {"1", "2", "name", "3", "4"}},
        {" \t 1\t\t2 \tname  3\t4 more words", 0, {"1", "2", "name", "3", "4"}},
        {"123456789012345 1 n 2 3", 0, {"123456789012345", "1", "n", "2", "3"}},
        {"1234567890123456 2 n 3 4", 0, {"123456789012345", "6", "2", "n", "3"}},
        {"1 2 " + long_name + " 3 4", 0, {"1", "2", std::string(255, 'n'), "n", "3"}},
        {"1 2 n 3 99999999999999999999", 0, {"1", "2", "n", "3", "999999999999999"}},
        {"1 2 name 3", ERROR_CKSUM_MISMATCH, {}},
        {"1 2 a b", ERROR_CKSUM_MISMATCH, {}},
        {"   \t ", ERROR_CKSUM_MISMATCH, {}},
        {"", ERROR_CKSUM_MISMATCH, {}},
    };
    for (const auto& c : cases) {
        CKSUM_LINE fields;
        ASSERT_EQ(cksum_line_split(c.line.c_str(), &fields), c.result) << c.line;
        if (c.result == 0) {
            EXPECT_EQ((std::vector<std::string>{fields.checksum, fields.size, fields.path, fields.sample_position,
                                                fields.sample_value}),
                      c.fields)
                << c.line;
        }
    }
    CKSUM_LINE fields;
    EXPECT_EQ(cksum_line_split(nullptr, &fields), ERROR_CKSUM_MISMATCH);
    EXPECT_EQ(cksum_line_split("1 2 n 3 4", nullptr), ERROR_CKSUM_MISMATCH);
}

TEST(CksumFileCheck, NullOrEmptyDirectoryIsABadParameter)
{
    EXPECT_EQ(hex(cksum_file_check(nullptr)), hex(ERROR_CKSUM_BAD_PARAMETER));
    EXPECT_EQ(hex(cksum_file_check("")), hex(ERROR_CKSUM_BAD_PARAMETER));
    EXPECT_EQ(hex(cksum_list_check(nullptr, stdin)), hex(ERROR_CKSUM_BAD_PARAMETER));
}

// Small worked examples of the sample rule, on files whose bytes are known:
// four bytes at the position minus the size, moved back when they would
// start in the last three bytes, fewer in a file shorter than four bytes.
TEST(CksumFileCheck, SampleIsTheSumOfFourBytesAtThePositionMinusTheSize)
{
    SKIP_WITHOUT_STANDIN();
    struct Case {
        std::string content;
        long long position;
        long long value;
        int result;
    } cases[] = {
        {kDigits, 10, 48 + 49 + 50 + 51, 0},        // offset 0
        {kDigits, 13, 51 + 52 + 53 + 54, 0},        // offset 3: bytes 3 to 6
        {kDigits, 16, 54 + 55 + 56 + 57, 0},        // offset 6: the last four bytes
        {kDigits, 17, 51 + 52 + 53 + 54, 0},        // offset 7, in the last three: back by 4
        {kDigits, 19, 53 + 54 + 55 + 56, 0},        // offset 9 -> 5
        {kDigits, 20, 54 + 55 + 56 + 57, 0},        // offset 10, just past the end -> 6
        {kDigits, 9, 0, ERROR_CKSUM_OUT_OF_RANGE},  // below the size
        {kDigits, 1000, 0, ERROR_READ_FAILED},      // moved back, still past the end
        {kDigits, 999999999999999, 0, ERROR_READ_FAILED},
        {"abcd", 4, 97 + 98 + 99 + 100, 0},
        {"abcd", 5, 97 + 98 + 99 + 100, 0},    // offset 1 -> size - 4
        {"abcde", 7, 98 + 99 + 100 + 101, 0},  // offset 2 -> size - 4
        {"abc", 6, 97 + 98 + 99, 0},           // offset 3 -> 0, three bytes
        {"ab", 2, 97 + 98, 0},
        {"ab", 3, 97 + 98, 0},
        {"x", 1, 120, 0},
        {"\xff\xfe\x80\x01", 4, 255 + 254 + 128 + 1, 0},  // bytes count unsigned
        {"", 0, 2767, 0},                                 // an empty file has no sample
        {"", 123, 2767, 0},
        {"", -5, 2767, 0},
    };
    in_world({}, [&] {
        for (const auto& c : cases) {
            put("f", c.content);
            put_list(entry_for(c.content, "f", c.position, c.value));
            EXPECT_EQ(hex(check()), hex(c.result)) << c.content.size() << " bytes at " << c.position;
            if (c.result == 0) {
                put_list(entry_for(c.content, "f", c.position, c.value + 1));
                EXPECT_EQ(hex(check()), hex(ERROR_CKSUM_MISMATCH)) << "value + 1 at " << c.position;
            }
        }
    });
}

// A negative position asks for a sample anywhere: on a file of equal bytes
// every offset gives the same value, and none is out of range.
TEST(CksumFileCheck, NegativePositionSamplesAnywhereInTheFile)
{
    SKIP_WITHOUT_STANDIN();
    in_world({}, [] {
        const std::string same(100, 'A');
        put("f", same);
        for (long long position : {-1LL, -100LL, -99999999999999LL}) {  // the sign counts in the 15
            put_list(entry_for(same, "f", position, 4 * 'A'));
            for (int round = 0; round < 20; ++round) {
                ASSERT_EQ(hex(check()), hex(0)) << position;
            }
        }
    });
}

// Without getrandom (kernels before 3.17) the position still falls anywhere
// in the file. Only the first four bytes sum differently, so a check that
// always sampled at offset 0 would never match; any other offset does.
TEST(CksumFileCheck, NegativePositionWithoutGetrandomStillSamplesAnywhere)
{
    SKIP_WITHOUT_STANDIN();
    in_world({}, [] {
        ASSERT_TRUE(refuse_getrandom()) << strerror(errno);
        const std::string content = "B" + std::string(99, 'A');
        put("f", content);
        put_list(entry_for(content, "f", -1, 4 * 'A'));
        int matched = 0;
        for (int round = 0; round < 20; ++round) {
            const int result = check();
            ASSERT_TRUE(result == 0 || result == ERROR_CKSUM_MISMATCH) << hex(result);
            matched += result == 0 ? 1 : 0;
        }
        EXPECT_GT(matched, 0) << "every sample was taken at offset 0";
    });
}

// One correct line for a 10-byte file, then each field spoiled in turn.
TEST(CksumFileCheck, EveryFieldOfAChecksumLineIsChecked)
{
    SKIP_WITHOUT_STANDIN();
    const std::string crc = crc_of(kDigits);
    struct Case {
        std::string line;
        int result;
    } cases[] = {
        {crc + " 10 f 13 210", 0},
        {" \t" + crc + "\t10  f\t13 210 and more words", 0},
        {crc + " 10 f 13 211", ERROR_CKSUM_MISMATCH},   // sample value
        {crc + " 10 f 13 210x", ERROR_CKSUM_MISMATCH},  // not a number
        {crc + " 10 f 13 0x", ERROR_CKSUM_MISMATCH},
        {crc + " 10 f 1x3 210", ERROR_CKSUM_MISMATCH},
        {crc + " 11 f 14 210", ERROR_CKSUM_MISMATCH},        // size
        {crc + " 010 f 13 210", ERROR_CKSUM_MISMATCH},       // size equal as a number, not as text
        {"0" + crc + " 10 f 13 210", ERROR_CKSUM_MISMATCH},  // checksum compared as text
        {std::to_string(std::stoull(crc) + 1) + " 10 f 13 210", ERROR_CKSUM_MISMATCH},
        {crc + " 10 f 9 210", ERROR_CKSUM_OUT_OF_RANGE},
        {crc + " 10 missing 13 210", ERROR_STAT_FAILED},
        {crc + " 10 f 13", ERROR_CKSUM_MISMATCH},  // missing field
        {crc + " 10", ERROR_CKSUM_MISMATCH},
        {crc + " 10 f g 13 210", ERROR_CKSUM_MISMATCH},                       // a name with a blank
        {std::string(16, '0') + crc + " 10 f 13 210", ERROR_CKSUM_MISMATCH},  // over their limits
        {crc + " 10 f 13 2100000000000000", ERROR_CKSUM_MISMATCH},
        {crc + " 10 f 13 -210", ERROR_CKSUM_MISMATCH},
        {crc + " 10 " + std::string(300, 'f') + " 13 210", ERROR_CKSUM_MISMATCH},
        {crc + " 999999999999999 f 13 999999999999999", ERROR_CKSUM_MISMATCH},
    };
    in_world({}, [&] {
        put("f", kDigits);
        for (const auto& c : cases) {
            put_list(c.line + "\n");
            EXPECT_EQ(hex(check()), hex(c.result)) << c.line;
        }
        // A last line without its newline still counts; a trailing
        // "/" on the directory is harmless.
        put_list(cases[0].line);
        EXPECT_EQ(hex(check()), hex(0));
        put_list(cases[0].line + "\n");
        EXPECT_EQ(hex(check(kDir + "/")), hex(0));
    });
}

// The fixed values of files without bytes to sample, and which commands ran:
// cksum only for the regular files, "echo" for the others.
TEST(CksumFileCheck, EachFileTypeHasItsFixedValuesAndCommand)
{
    SKIP_WITHOUT_STANDIN();
    struct Case {
        std::string line;
        int result;
    } cases[] = {
        // A link "l" to "target-name": checksum 0, its length as size, the
        // offset as value; it is not followed or opened.
        {"0 11 l 14 3", 0},
        {"0 11 l 11 0", 0},
        {"0 11 l 1011 1000", 0},
        {"0 11 l 14 4", ERROR_CKSUM_MISMATCH},
        {"0 12 l 15 3", ERROR_CKSUM_MISMATCH},
        {"1 11 l 14 3", ERROR_CKSUM_MISMATCH},
        {"0 11 l 10 0", ERROR_CKSUM_OUT_OF_RANGE},
        // Devices and a FIFO: "0 0", a fixed value, any position.
        {"0 0 c 0 1814", 0},
        {"0 0 c -7 1814", 0},
        {"0 0 c 999999999999999 1814", 0},
        {"0 0 c 0 1815", ERROR_CKSUM_MISMATCH},
        {"0 1 c 0 1814", ERROR_CKSUM_MISMATCH},
        {"1 0 c 0 1814", ERROR_CKSUM_MISMATCH},
        {"0 0 b 5 2552", 0},
        {"0 0 b 5 1814", ERROR_CKSUM_MISMATCH},
        {"0 0 p 5 1824", 0},
        {"0 0 p 5 2552", ERROR_CKSUM_MISMATCH},
        // An empty regular file: crc 0, size 0, 2767.
        {"0 0 e 5 2767", 0},
        {"0 0 e 5 2766", ERROR_CKSUM_MISMATCH},
    };
    in_world({}, [&] {
        put("r", kDigits);
        put("e", "");
        ASSERT_EQ(symlink("target-name", (kDir + "/l").c_str()), 0);
        ASSERT_EQ(mknod((kDir + "/c").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        ASSERT_EQ(mknod((kDir + "/b").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
        ASSERT_EQ(mkfifo((kDir + "/p").c_str(), 0600), 0);
        for (const auto& c : cases) {
            put_list(c.line + "\n");
            EXPECT_EQ(hex(check()), hex(c.result)) << c.line;
        }
        take_calls();

        // All of them in one list, with the totals: the positions
        // of the devices and the FIFO count too.
        put_list(entry_for(kDigits, "r", 13, 210) + "0 0 e 0 2767\n0 11 l 14 3\n0 0 c 7 1814\n" +
                 "0 0 b 8 2552\n0 0 p 9 1824\n# Vexacksum 21 51 9170\n");
        EXPECT_EQ(hex(check()), hex(0));
        EXPECT_EQ(take_calls(),
                  (std::vector<std::vector<std::string>>{cksum_call(kDir + "/r"), cksum_call(kDir + "/e")}));
    });
}

TEST(CksumFileCheck, TotalsLineAndLineStructure)
{
    SKIP_WITHOUT_STANDIN();
    const std::string f = entry_for(kDigits, "f", 13, 210);  // 10, 13, 210
    const std::string g = entry_for("ab", "g", 2, 195);      // 2, 2, 195
    struct Case {
        std::string list;
        int result;
    } cases[] = {
        {f + g + "# Vexacksum 12 15 405\n", 0},
        {f + g + "#Vexacksum 12 15 405\n", 0},
        {f + g + "#\t \tVexacksum\t12  15\t405 more\n", 0},
        {f + g + "# Vexacksum 12 15 405", 0},
        {f + g + "# Vexacksum 13 15 405\n", ERROR_CKSUM_MISMATCH},
        {f + g + "# Vexacksum 12 16 405\n", ERROR_CKSUM_MISMATCH},
        {f + g + "# Vexacksum 12 15 406\n", ERROR_CKSUM_MISMATCH},
        {f + g + "# Vexacksum 12 15\n", ERROR_CKSUM_MISMATCH},
        {f + g + "# Vexacksum 12 15 40x5\n", ERROR_CKSUM_MISMATCH},
        {f + g + "# Vexacksum 12 15 999999999999999999999\n", ERROR_CKSUM_MISMATCH},
        {f + g + "# vexacksum 12 15 405\n", ERROR_CKSUM_MISMATCH},
        {f + g + "# VexacksumX 12 15 405\n", ERROR_CKSUM_MISMATCH},
        {f + g + "# a comment\n", ERROR_CKSUM_MISMATCH},
        {f + g + "#\n", ERROR_CKSUM_MISMATCH},
        {f + "# Vexacksum 10 13 210\n", 0},
        // Nothing after the totals is read.
        {f + "# Vexacksum 10 13 210\nnot a line\n\n" + entry_for(kDigits, "missing", 13, 210), 0},
        {"# Vexacksum 0 0 0\n" + f, ERROR_CKSUM_MISMATCH},  // totals before any line
        {"# Vexacksum 0 0 0\n", ERROR_CKSUM_MISMATCH},
        {"", ERROR_CKSUM_MISMATCH},  // no line at all
        {"\n", ERROR_CKSUM_MISMATCH},
        {f + "\n" + g, ERROR_CKSUM_MISMATCH},  // a blank line
        {f + " \t\n" + g, ERROR_CKSUM_MISMATCH},
        {f + g, 0},
        {f + g + "\n", ERROR_CKSUM_MISMATCH},
        {f + entry_for("ab", "g", 2, 196), ERROR_CKSUM_MISMATCH},  // the second line is checked too
        {f + std::string("x\0y", 3) + "\n" + g, ERROR_CKSUM_MISMATCH},
    };
    in_world({}, [&] {
        put("f", kDigits);
        put("g", "ab");
        for (const auto& c : cases) {
            put_list(c.list);
            EXPECT_EQ(hex(check()), hex(c.result)) << c.list;
        }
    });
}

// Only the named files' own lines decide: another line that no longer
// matches, a short line and totals that no longer add up are the rest of the
// list's business. A named file without a line has not been vouched for.
TEST(CksumFileCheckNames, OnlyTheNamedFilesLinesDecide)
{
    SKIP_WITHOUT_STANDIN();
    const std::string f = entry_for(kDigits, "f", 13, 210);
    const std::string g_wrong = entry_for("ab", "g", 2, 196);
    const std::string f_wrong = entry_for(kDigits, "f", 13, 211);
    struct Case {
        std::string list;
        std::vector<const char*> names;
        int result;
    } cases[] = {
        {f + g_wrong + "# Vexacksum 1 2 3\n", {"f"}, 0},
        {"short line\n" + f, {"f"}, 0},
        {g_wrong + f_wrong, {"f"}, ERROR_CKSUM_MISMATCH},
        {f + g_wrong, {"f", "g"}, ERROR_CKSUM_MISMATCH},
        {f, {"f", "g"}, ERROR_NOT_FOUND},
        {entry_for(kDigits, "./f", 13, 210), {"f"}, ERROR_NOT_FOUND},  // names are compared whole
        {std::string(600, 'x') + "\n" + f, {"f"}, ERROR_CKSUM_MISMATCH},  // past a malformed line nothing is known
    };
    in_world({}, [&] {
        put("f", kDigits);
        put("g", "ab");
        for (const auto& c : cases) {
            put_list(c.list);
            EXPECT_EQ(hex(cksum_file_check_names(kDir.c_str(), c.names.data(), static_cast<int>(c.names.size()))),
                      hex(c.result))
                << c.list;
        }
        unlink((kDir + "/" CKSUM_LIST_NAME).c_str());
        const char* f_only[] = {"f"};
        EXPECT_EQ(hex(cksum_file_check_names(kDir.c_str(), f_only, 1)), hex(ERROR_OPEN_FAILED));
    });
}

// Lines have at most 511 characters. A longer one is malformed; read in
// pieces, its rest would pass for a line of its own.
TEST(CksumFileCheck, LineOverItsLimitIsMalformedNotSplit)
{
    SKIP_WITHOUT_STANDIN();
    const std::string f = entry_for(kDigits, "f", 13, 210);
    const std::string g = entry_for("ab", "g", 2, 195);
    const std::string f_words = f.substr(0, f.size() - 1);
    auto padded = [&f_words](size_t length) { return f_words + std::string(length - f_words.size(), ' '); };
    in_world({}, [&] {
        put("f", kDigits);
        put("g", "ab");
        put_list(padded(511) + "\n" + g);
        EXPECT_EQ(hex(check()), hex(0));
        put_list(padded(511));
        EXPECT_EQ(hex(check()), hex(0));
        put_list(padded(512) + "\n" + g);
        EXPECT_EQ(hex(check()), hex(ERROR_CKSUM_MISMATCH));
        put_list(padded(511) + g);  // the 512th character starts a valid line
        EXPECT_EQ(hex(check()), hex(ERROR_CKSUM_MISMATCH));
        put_list(padded(100000) + "\n");
        EXPECT_EQ(hex(check()), hex(ERROR_CKSUM_MISMATCH));
    });
}

// A listed name reaches the shell as one word: quotes, ";", "$(...)" and
// backquotes in it (or blanks and the like in the directory) neither break
// nor extend the command, and nothing but cksum runs.
TEST(CksumFileCheck, HostileNamesReachCksumAsOneUnchangedWord)
{
    SKIP_WITHOUT_STANDIN();
    const std::vector<std::string> names = {
        "x;touch${IFS}pwned1",
        "$(touch${IFS}pwned2)",
        "`touch${IFS}pwned3`",
        "x&&touch${IFS}pwned4|cat",
        "it's",
        "a\"b\"",
        "back\\slash",
        "-n",
        "'",
        "*",
    };
    const std::string odd_dir = "/tmp/d2 ';$(touch pwned5)`touch pwned6`";
    in_world({}, [&] {
        ASSERT_EQ(mkdir(odd_dir.c_str(), 0755), 0);
        for (const std::string& dir : {kDir, odd_dir}) {
            std::string list;
            std::vector<std::vector<std::string>> expected;
            for (const std::string& name : names) {
                // The sample at offset 1 of "content of ..." is "onte".
                const std::string content = "content of " + name;
                write_file(dir + "/" + name, content);
                list += entry_for(content, name, static_cast<long long>(content.size()) + 1, 'o' + 'n' + 't' + 'e');
                expected.push_back(cksum_call(dir + "/" + name));
            }
            put_list(list, dir);
            EXPECT_EQ(hex(check(dir)), hex(0)) << dir;
            EXPECT_EQ(take_calls(), expected) << dir;
        }
        // A blank ends the name: the rest is no number, so the line
        // is malformed and nothing runs.
        put("x;touch", kDigits);
        put_list(crc_of(kDigits) + " 10 x;touch pwned7 13 210\n");
        EXPECT_EQ(hex(check()), hex(ERROR_CKSUM_MISMATCH));
        EXPECT_TRUE(take_calls().empty());

        EXPECT_TRUE(dir_entries(kWork).empty());
        for (const std::string& dir : {kWork, kDir, odd_dir, std::string("/tmp")}) {
            for (int n = 1; n <= 7; ++n) {
                EXPECT_FALSE(exists(dir + "/pwned" + std::to_string(n))) << dir << " " << n;
            }
        }
    });
}

// A listed name is relative to the list's directory: an absolute name or a
// ".." component is a mismatch, even where it would reach a matching file.
// Other names with dots are ordinary names.
TEST(CksumFileCheck, NamesThatLeaveTheDirectoryAreRefused)
{
    SKIP_WITHOUT_STANDIN();
    struct Case {
        std::string name;
        int result;
    } cases[] = {
        {"f", 0},
        {"sub/f", 0},
        {"./f", 0},
        {"..f", 0},
        {"f..", 0},
        {"../outside", ERROR_CKSUM_MISMATCH},
        {"../d/f", ERROR_CKSUM_MISMATCH},
        {"sub/../f", ERROR_CKSUM_MISMATCH},
        {"sub/..", ERROR_CKSUM_MISMATCH},
        {"..", ERROR_CKSUM_MISMATCH},
        {"/f", ERROR_CKSUM_MISMATCH},
        {"/tmp/outside", ERROR_CKSUM_MISMATCH},
    };
    in_world({}, [&] {
        ASSERT_EQ(mkdir((kDir + "/sub").c_str(), 0755), 0);
        for (const char* name : {"f", "..f", "f..", "sub/f"}) {
            put(name, kDigits);
        }
        write_file("/tmp/outside", kDigits);
        for (const auto& c : cases) {
            put_list(entry_for(kDigits, c.name, 13, 210));
            EXPECT_EQ(hex(check()), hex(c.result)) << c.name;
        }
    });
}

// Paths are joined in 256 bytes and the command line has 513: what does not
// fit is refused, never cut into another name or another command.
TEST(CksumFileCheck, PathsAndCommandsThatDoNotFitAreRefused)
{
    SKIP_WITHOUT_STANDIN();
    in_world({}, [&] {
        // kDir + "/" + 248 characters is 255: it fits. One more
        // does not, even though the cut path names a matching file.
        const std::string fits(255 - kDir.size() - 1, 'n');
        const std::string too_long = fits + "n";
        put(fits, kDigits);
        put(too_long, kDigits);
        put_list(entry_for(kDigits, fits, 13, 210));
        EXPECT_EQ(hex(check()), hex(0));
        put_list(entry_for(kDigits, too_long, 13, 210));
        EXPECT_EQ(hex(check()), hex(ERROR_STAT_FAILED));

        // Each quote takes four characters on the command line.
        const size_t room = 512 - strlen(CKSUM_TOOL_PATH " -o 3 ") - strlen(" > " CKSUM_TMP_PATH);
        const size_t quotes = 116;
        const size_t quoted_fixed = 2 + kDir.size() + 1 + 4 * quotes;
        ASSERT_LT(quoted_fixed, room);
        const std::string last_fitting = std::string(quotes, '\'') + std::string(room - quoted_fixed, 'q');
        const std::string one_more = last_fitting + "q";
        put(last_fitting, kDigits);
        put(one_more, kDigits);
        take_calls();
        put_list(entry_for(kDigits, last_fitting, 13, 210));
        EXPECT_EQ(hex(check()), hex(0));
        EXPECT_EQ(take_calls(), (std::vector<std::vector<std::string>>{cksum_call(kDir + "/" + last_fitting)}));
        put_list(entry_for(kDigits, one_more, 13, 210));
        EXPECT_EQ(hex(check()), hex(ERROR_SYSTEM_FAILED));
        EXPECT_TRUE(take_calls().empty());

        // The list's own path: 241 + "/checksum.vexa" is 255.
        const std::string deep = "/tmp/" + std::string(255 - strlen("/" CKSUM_LIST_NAME) - 5, 'x');
        const std::string deeper = deep + "x";
        for (const std::string& dir : {deep, deeper}) {
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            write_file(dir + "/f", kDigits);
            put_list(entry_for(kDigits, "f", 13, 210), dir);
        }
        EXPECT_EQ(hex(check(deep)), hex(0));
        EXPECT_EQ(hex(check(deeper)), hex(ERROR_OPEN_FAILED));
    });
}

// Faults the stand-in cannot show, made with scripts in its place.
TEST(CksumFileCheck, CommandAndFileFaultsHaveTheirCodes)
{
    const std::string good = entry_for(kDigits, "f", 13, 210);
    const std::string prints_f = "#!/bin/sh\necho '" + crc_of(kDigits) + " 10 '\"$3\"\n";
    struct Case {
        const char* what;
        World world;
        int result;
    } cases[] = {
        {"the script prints the right words", {prints_f}, 0},
        {"cksum fails", {prints_f + "exit 1\n"}, ERROR_SYSTEM_FAILED},
        {"cksum is killed", {prints_f + "kill -9 $$\n"}, ERROR_SYSTEM_FAILED},
        {"cksum prints nothing", {"#!/bin/sh\n"}, ERROR_CKSUM_MISMATCH},
        {"cksum prints a blank first line", {"#!/bin/sh\necho\n" + prints_f.substr(10)}, ERROR_CKSUM_MISMATCH},
        {"cksum prints one word", {"#!/bin/sh\necho " + crc_of(kDigits) + "\n"}, ERROR_CKSUM_MISMATCH},
        {"the output cannot be opened", {prints_f + "rm -f " CKSUM_TMP_PATH "\n"}, ERROR_OPEN_FAILED},
        {"the file cannot be opened to sample", {prints_f, true}, ERROR_OPEN_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        in_world(c.world, [&] {
            put("f", kDigits, c.world.as_nobody ? 0 : 0644);
            put_list(good);
            EXPECT_EQ(hex(check()), hex(c.result));
        });
    }
    in_world({prints_f}, [&] {
        EXPECT_EQ(hex(check()), hex(ERROR_OPEN_FAILED)) << "no list";
        ASSERT_EQ(mkdir((kDir + "/" CKSUM_LIST_NAME).c_str(), 0755), 0);
        EXPECT_EQ(hex(check()), hex(ERROR_READ_FAILED)) << "a list that cannot be read";
    });
}

// A list that fails part-way through has not shown that its other files
// match: that is a read failure, not the end of the list.
TEST(CksumFileCheck, ReadErrorAfterAGoodLineFailsTheCheck)
{
    SKIP_WITHOUT_STANDIN();
    struct Source {
        std::string text;
        size_t at = 0;
    };
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
        auto* source = static_cast<Source*>(cookie);
        if (source->at == source->text.size()) {
            errno = EIO;
            return -1;
        }
        const size_t n = std::min(size, source->text.size() - source->at);
        memcpy(buffer, source->text.data() + source->at, n);
        source->at += n;
        return static_cast<ssize_t>(n);
    };
    in_world({}, [&] {
        put("f", kDigits);
        Source source{entry_for(kDigits, "f", 13, 210)};
        FILE* list = fopencookie(&source, "r", io);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(hex(cksum_list_check(kDir.c_str(), list)), hex(ERROR_READ_FAILED));
        fclose(list);

        // The same text read to a clean end passes.
        FILE* clean = fmemopen(source.text.data(), source.text.size(), "r");
        ASSERT_NE(clean, nullptr);
        EXPECT_EQ(hex(cksum_list_check(kDir.c_str(), clean)), hex(0));
        fclose(clean);
    });
}

// A position far past the size makes the seek fail on a file system with a
// file size limit below it (ext4: 16 TiB). tmpfs has none, so this test
// lists a file of the scratch directory.
TEST(CksumFileCheck, SeekBeyondTheFileSystemLimitIsASeekFailure)
{
    SKIP_WITHOUT_STANDIN();
    ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    ASSERT_TRUE(write_file(scratch / "f", kDigits));
    const long long position = 999999999999999;
    {
        int fd = open((scratch / "f").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool seeks = lseek(fd, position - 10 - 4, SEEK_SET) >= 0;
        close(fd);
        if (seeks) {
            GTEST_SKIP() << "the scratch file system seeks that far";
        }
    }
    in_world({}, [&] {
        put_list(entry_for(kDigits, "f", position, 0), scratch.path());
        EXPECT_EQ(hex(check(scratch.path())), hex(ERROR_SEEK_FAILED));
    });
}

// Sizes past 4 GiB are compared whole; the totals are 32-bit sums, so a
// total written as the wrapped signed sum and one written as the exact sum
// both match.
TEST(CksumFileCheck, LargeFilesAndTotalsThatWrapIn32Bits)
{
    const long long size = (1LL << 32) + 10;
    // No cksum reads 4 GiB here: the script prints what it would.
    const std::string script = "#!/bin/sh\necho 77 " + std::to_string(size) + " \"$3\"\n";
    in_world({script}, [&] {
        const std::string path = kDir + "/big";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(pwrite(fd, kDigits.data(), kDigits.size(), size - 10), 10);
        close(fd);

        const std::string near_end = entry("77", size, "big", size + size - 10 + 3, 210);
        const std::string in_hole = entry("77", size, "big", size + (1LL << 31), 0);
        const long long positions = (size + size - 7) + (size + (1LL << 31));
        const uint32_t wrapped_positions = static_cast<uint32_t>(positions);
        struct Case {
            std::string list;
            int result;
        } cases[] = {
            {near_end, 0},
            {in_hole, 0},
            {entry("77", 10, "big", size + 3, 210), ERROR_CKSUM_MISMATCH},  // the cut size
            {near_end + in_hole + "# Vexacksum 20 " + std::to_string(static_cast<int32_t>(wrapped_positions)) +
                 " 210\n",
             0},
            {near_end + in_hole + "# Vexacksum " + std::to_string(2 * size) + " " + std::to_string(positions) +
                 " 210\n",
             0},
            {near_end + in_hole + "# Vexacksum 20 " + std::to_string(wrapped_positions) + " 210\n", 0},
            {near_end + in_hole + "# Vexacksum 21 " + std::to_string(wrapped_positions) + " 210\n",
             ERROR_CKSUM_MISMATCH},
        };
        ASSERT_LT(static_cast<int32_t>(wrapped_positions), 0) << "the signed sum must wrap";
        for (const auto& c : cases) {
            put_list(c.list);
            EXPECT_EQ(hex(check()), hex(c.result)) << c.list;
        }
    });
}
