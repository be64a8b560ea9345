/*
 * Shared harness for the fault tables: the Setup helpers shape an appliance profile, a package and
 * a run request, and table() stamps each Row with its table, order, index and base setup. run_row
 * builds the setup from the base and the row's inject, creates the appliance, writes the package,
 * tools and pre-run changes, reads the boot and factory trees back, runs the request, then
 * collects findings from check_run, check_rules_answered, check_companions, check_invariants and
 * the row's own also hook. A row passes only with no findings; each row also appends one
 * tab-separated line to the file named by FAULT_REPORT when that is set.
 */
#include "tests/faults/matrix.h"

#include "sim/appliance/progress_record.h"
#include "sim/appliance/standin_control.h"
#include "tests/scenario/boot_media.h"
#include "tests/support/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

using namespace applsim;

namespace faults {

using test_support::joined;

// Gives gtest a short label for a parameter, as "table #index: name", instead of dumping the Row's
// fields.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.table << " #" << row.index << ": " << row.name;
}

void Setup::tool_exits(const std::string& name, int code)
{
    // operator[] creates the tool's entry on first use, so exit codes and controls can be set in
    // any order.
    tools[name].exit_code = code;
}

void Setup::tool_control(const std::string& name, const std::string& key, const std::string& value)
{
    tools[name].extra.emplace_back(key, value);
}

void Setup::file(const std::string& path, const std::string& content, mode_t mode)
{
    profile.files.push_back({path, content, mode});
}

void Setup::probe(std::vector<std::string> steps)
{
    // The whole request is reset, so any rules, companions or arguments set before this call are
    // dropped; rows call probe before answer().
    request = RunRequest{};
    request.program = kProbePath;
    request.args = std::move(steps);
    // With no package written the probe runs from the root directory.
    request.cwd = with_package ? kPackageDir : "/";
    seed_backup_folder = false;
}

Setup noflash_setup()
{
    Setup s;
    s.package = scenario::noflash_package();
    // A fixed extracted size of 64 KiB for the hda1 image.
    s.package.hda1_extracted_size = 64 * 1024;
    return s;
}

Setup flash_setup()
{
    Setup s;
    s.package = scenario::flash_package();
    return s;
}

Setup probe_setup()
{
    Setup s;
    s.profile.disks.clear();
    s.package = scenario::flash_package();
    // An empty step list; grub_setup and rows give the probe its steps.
    s.probe({});
    return s;
}

void spoil_package_checksum(Setup& s, const std::string& name)
{
    // The edit reads and writes the package's checksum.vexa on the appliance, so it is deferred to
    // a callback taking the Appliance.
    s.then([name](Appliance& appliance) {
        std::string list;
        for (const std::string& line : test_support::lines(scenario::package_file(appliance, "checksum.vexa"))) {
            // Prefixes "1" to each line containing name, so "abc stage2" becomes "1abc stage2";
            // every other line is kept byte for byte.
            list += (line.find(name) == std::string::npos ? "" : "1") + line + "\n";
        }
        ASSERT_TRUE(appliance.write_file(std::string(kPackageDir) + "/checksum.vexa", list));
    });
}

void old_installed_build(Setup& s)
{
    kv_set(&s.profile.system_version, "buildnumber", "5500");
    // Built after the build number is set, since sample_system_partition takes the profile.
    s.profile.disks = {sample_system_partition(s.profile)};
}

void announce_sizes(Setup& s, const std::string& archive, const std::string& packages, const std::string& indexdb,
                    const std::string& image)
{
    s.package.version.extractsize = archive;
    s.package.version.packageextractsize = packages;
    s.package.version.indexdbextractsize = indexdb;
    s.package.version.vexahdpackimgextractsize = image;
}

void running_version(Setup& s, const std::string& major, const std::string& minor)
{
    kv_set(&s.profile.system_version, "majorversion", major);
    kv_set(&s.profile.system_version, "minorversion", minor);
}

void installation_environment(Setup& s)
{
    s.profile.initrd = false;
}

void unmountable_disk_model(Setup& s)
{
    // One 1024 KiB unformatted disk replaces all others.
    kv_set(&s.profile.vexainfo, "supportraid", "no");
    DiskSpec unformatted;
    unformatted.device = "/dev/sda1";
    unformatted.size_kib = 1024;
    unformatted.format = ImageFormat::Unformatted;
    s.profile.disks = {unformatted};
}

Expect refused_by_analysis(int code, std::vector<std::string> logged, std::optional<std::string> sentence)
{
    // "*" matches any run of characters in check_logged, so the analysis failure is matched
    // whatever follows the code.
    logged.push_back("fail to analyze, error = " + std::to_string(code) + ", *");
    logged.push_back("Failed to accomplish the update! (errno = " + std::to_string(code) + ")");
    // Stage 'A' with code 5 expects the final record "A:-5"; the backup folder is expected to
    // stay.
    return {.code = code, .stage = 'A', .logged = std::move(logged), .sentence = std::move(sentence),
            .backup_left = true};
}

std::vector<Row> table(int order, const std::string& name, std::function<Setup()> base, std::vector<Row> rows)
{
    int index = 0;
    for (Row& row : rows) {
        row.table = name;
        row.table_order = order;
        // Indices start at 1 and follow the list's order.
        row.index = ++index;
        // Each row carries its table's base so run_row can build a setup for it alone.
        row.base = base;
    }
    return rows;
}

std::string row_test_name(const ::testing::TestParamInfo<Row>& info)
{
    char number[8];
    // Index 3 gives the prefix "03_".
    snprintf(number, sizeof number, "%02d_", info.param.index);
    std::string name = number;
    for (char c : info.param.name) {
        // Any run of characters that are not letters or digits becomes one underscore: row 12
        // "loader copy fails" becomes "12_loader_copy_fails".
        bool word = isalnum(static_cast<unsigned char>(c));
        if (word) {
            name += c;
        } else if (name.back() != '_') {
            name += '_';
        }
    }
    // Trailing underscores, as from a closing parenthesis, are dropped; the number prefix keeps
    // the name from emptying.
    while (name.back() == '_') {
        name.pop_back();
    }
    return name;
}

// --- partitions ---------------------------------------------------------------

ImageTree new_boot_partition(const Appliance& appliance, const ImageTree& old, bool leave_list)
{
    ImageTree tree = scenario::installed_boot_partition(appliance, old);
    // run_row sets leave_list when the run's arguments contain "-r"; then the old /checksum.vexa,
    // when there was one, is expected to remain.
    if (leave_list) {
        auto list = old.find("/checksum.vexa");
        if (list != old.end()) {
            tree["/checksum.vexa"] = list->second;
        }
    }
    return tree;
}

ImageTree new_factory_partition(const Appliance& appliance, ImageTree old)
{
    return scenario::installed_factory_partition(appliance, std::move(old));
}

namespace {

const char* content_name(Content c)
{
    switch (c) {
    case Content::Old:
        return "old";
    case Content::New:
        return "new";
    case Content::Mixed:
        return "mixed";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

// What one partition holds against what the row expects; "" when there is
// no such partition.
std::string check_partition(const char* what, const std::optional<ImageTree>& before,
                            const std::optional<ImageTree>& after, const ImageTree& fresh, Content expected,
                            const std::function<ImageTree(const Appliance&, ImageTree)>& mixed,
                            const Appliance& appliance, std::vector<std::string>& findings)
{
    // No tree before the run means the partition is absent or unformatted, and it is left out of
    // the summary.
    if (!before) {
        return "";
    }
    if (!after) {
        findings.push_back(std::string(what) + " partition cannot be read back");
        return std::string(what) + " unreadable";
    }
    // Equality with the old tree is tested first, so when the old and installed trees are equal an
    // unchanged partition counts as Old.
    Content seen = *after == *before ? Content::Old : *after == fresh ? Content::New : Content::Mixed;
    std::string observed = std::string(what) + " " + content_name(seen);
    if (expected == Content::Mixed) {
        if (!mixed) {
            findings.push_back(std::string(what) + ": a mixed partition needs its expected content");
        } else if (ImageTree expected_tree = mixed(appliance, *before); *after != expected_tree) {
            findings.push_back(std::string(what) + " partition is not what the table leaves (+added ~changed "
                               "-missing): " + scenario::tree_differences(*after, expected_tree));
            observed += " (other)";
        }
        return observed;
    }
    // A partition matching neither tree is listed against its old content; one matching the wrong
    // tree names both.
    if (seen == Content::Mixed) {
        findings.push_back(std::string(what) + " partition is neither its old nor its new content (against the "
                           "old, +added ~changed -missing): " + scenario::tree_differences(*after, *before));
    } else if (seen != expected) {
        findings.push_back(std::string(what) + " partition holds its " + content_name(seen) + " content, not its " +
                           content_name(expected) + " one");
    }
    return observed;
}

long count_of(const std::string& text, char c)
{
    return std::count(text.begin(), text.end(), c);
}

}  // namespace

std::string check_invariants(const Row& row, const Appliance& appliance, const RunResult& result, const Before& before,
                             std::vector<std::string>& findings)
{
    // Returns a one-line summary of what was seen, while each broken invariant goes into findings.
    const Expect& e = row.expect;
    std::vector<std::string> seen;

    // The boot media: byte for byte what they held, or what the update writes.
    std::optional<ImageTree> boot = before.boot ? appliance.boot_tree() : std::nullopt;
    ImageTree new_boot = before.boot ? new_boot_partition(appliance, *before.boot, before.leave_list) : ImageTree{};
    std::string part = check_partition("boot", before.boot, boot, new_boot, e.boot, e.boot_mixed, appliance, findings);
    std::vector<std::string> media;
    if (!part.empty()) {
        media.push_back(part);
    }
    std::optional<ImageTree> factory = before.factory ? appliance.factory_tree() : std::nullopt;
    part = check_partition("factory", before.factory, factory,
                           before.factory ? new_factory_partition(appliance, *before.factory) : ImageTree{}, e.factory,
                           e.factory_mixed, appliance, findings);
    if (!part.empty()) {
        media.push_back(part);
    }
    if (!media.empty()) {
        seen.push_back(joined(media, ", "));
    }

    // Nothing of the run stays mounted on the boot or the system partition's
    // mount point (or anywhere else).
    std::vector<std::string> mounts = result.mounts_left;
    // Each mount a row injected on purpose must still be there and is removed once from the list;
    // whatever remains was left by the run.
    for (const std::string& foreign : e.foreign_mounts) {
        auto found = std::find(mounts.begin(), mounts.end(), foreign);
        if (found == mounts.end()) {
            findings.push_back("the injected mount on " + foreign + " is gone");
        } else {
            mounts.erase(found);
        }
    }
    if (!mounts.empty()) {
        findings.push_back("left mounted: " + joined(mounts, ", "));
        seen.push_back("mounted " + joined(mounts, ", "));
    }

    // The boot device lock is free again and every raise of the install
    // count is lowered.
    if (result.boot_semaphore && *result.boot_semaphore != e.semaphore) {
        findings.push_back("boot semaphore " + std::to_string(*result.boot_semaphore) + ", not " +
                           std::to_string(e.semaphore));
        seen.push_back("semaphore " + std::to_string(*result.boot_semaphore));
    }
    const std::string& writes = result.install_flag_writes;
    // Each "1" raises and each "0" lowers the install count, so writes "110" leave it raised by 1.
    long raised = count_of(writes, '1') - count_of(writes, '0');
    if (raised != e.install_raised) {
        findings.push_back("install count raised by " + std::to_string(raised) + " after the run (writes \"" + writes +
                           "\"), not " + std::to_string(e.install_raised));
        seen.push_back("install count +" + std::to_string(raised));
    }

    bool backup = appliance.exists(kBackupFolder);
    if (backup != e.backup_left) {
        findings.push_back(std::string("vexab@ckup ") + (backup ? "left on the volume" : "removed"));
    }
    // Pushed whatever was expected, so the summary always says whether the folder stayed.
    seen.push_back(backup ? "vexab@ckup kept" : "no vexab@ckup");

    // A rollback puts back every image it backed up: no row injects its
    // fault into the restore itself, so a failed one is a lost file.
    if (!result.syslog_matching("fail to rollback flash (restore)").empty()) {
        findings.push_back("the rollback did not restore every image");
        seen.push_back("rollback incomplete");
    }

    if (!result.procs_left.empty()) {
        findings.push_back("processes left: " + joined(result.procs_left, ", "));
        seen.push_back("left running: " + joined(result.procs_left, ", "));
    }
    return joined(seen, "; ");
}

namespace {

// --- what the run logged -------------------------------------------------------

std::string normalized(const std::string& message)
{
    // The first pattern strips a leading "file:line " and the second drops the number inside
    // "func(N): ", so "upd/main.c:42 do_x(17): Failed" becomes "do_x(): Failed".
    static const std::regex file_head(R"(^[A-Za-z0-9_.+/-]+:[0-9]+ )");
    static const std::regex function_head(R"(^([A-Za-z0-9_/]+)\([0-9]+\): )");
    std::string m = std::regex_replace(message, file_head, "", std::regex_constants::format_first_only);
    return std::regex_replace(m, function_head, "$1(): ", std::regex_constants::format_first_only);
}

// "*" in `expected` stands for any run of characters; everything else is
// compared as it is.
bool text_matches(std::string_view text, std::string_view expected)
{
    size_t star = expected.find('*');
    if (star == std::string_view::npos) {
        return text == expected;
    }
    // Text before the first star is compared literally; the rest is tried against every suffix
    // from that point, and from may equal the text's size so a trailing star also matches nothing.
    if (text.substr(0, star) != expected.substr(0, star)) {
        return false;
    }
    std::string_view rest = expected.substr(star + 1);
    for (size_t from = star; from <= text.size(); ++from) {
        if (text_matches(text.substr(from), rest)) {
            return true;
        }
    }
    return false;
}

// The update log of a failed run: the upgrades it names, and its failure as
// the last line.
void check_update_log(size_t upgrades, int code, const RunResult& result, std::vector<std::string>& findings)
{
    // A run without an update log is checked as an empty one, which names no upgrade and fails the
    // ending check.
    const std::string log = result.update_log.value_or("");
    size_t named = 0;
    // Searching again from at + 1 counts each "\tUpgrade from version" occurrence once.
    for (size_t at = log.find("\tUpgrade from version"); at != std::string::npos;
         at = log.find("\tUpgrade from version", at + 1)) {
        ++named;
    }
    if (named != upgrades) {
        findings.push_back("the update log names " + std::to_string(named) + " upgrades, not " +
                           std::to_string(upgrades) + ": " + log);
    }
    // The failure line with its leading tab and trailing newline must be the log's very last
    // bytes.
    const std::string failure = "\tFailed to accomplish the update! (errno = " + std::to_string(code) + ")\n";
    if (!log.ends_with(failure)) {
        findings.push_back("the update log does not end with the run's failure: " + log);
    }
}

// Each expected text in order, each behind the one before.
void check_logged(const Expect& e, const RunResult& result, std::vector<std::string>& findings)
{
    std::vector<std::string> texts;
    for (const SyslogLine& line : result.syslog) {
        texts.push_back(normalized(line.message));
    }
    // Each expected text is sought after the line matched by the one before; a missing text does
    // not move next, so later texts are still sought from the same place.
    size_t next = 0;
    for (const std::string& expected : e.logged) {
        size_t at = next;
        while (at < texts.size() && !text_matches(texts[at], expected)) {
            ++at;
        }
        if (at == texts.size()) {
            // When the text appears only before that place the finding says "in this order".
            bool anywhere = std::any_of(texts.begin(), texts.end(),
                                        [&](const std::string& t) { return text_matches(t, expected); });
            findings.push_back("not logged" + std::string(anywhere ? " in this order" : "") + ": \"" + expected + "\"");
        } else {
            next = at + 1;
        }
    }
    // not_logged entries are substrings, and every normalized line containing one is reported
    // separately.
    for (const std::string& part : e.not_logged) {
        for (const std::string& text : texts) {
            if (text.find(part) != std::string::npos) {
                findings.push_back("logged although it must not be: \"" + text + "\"");
            }
        }
    }
}

std::optional<std::string> progress_text(const RunResult& result)
{
    // A missing or unparsable progress record yields nullopt, which check_run shows as "none".
    if (!result.progress) {
        return std::nullopt;
    }
    std::optional<ProgressRecord> record = parse_progress_record(*result.progress);
    if (!record) {
        return std::nullopt;
    }
    return record->text();
}

std::string expected_record(const Expect& e)
{
    if (!e.record.empty()) {
        return e.record;
    }
    // Without an explicit record, stage 'A' and code 5 give "A:-5", and code 0 gives "A:0".
    return std::string(1, e.stage) + ":" + std::to_string(e.code == 0 ? 0 : -e.code);
}

bool probe_row(const Expect& e)
{
    // Probe rows have no stage and no record; their outcome is the probe's printed lines.
    return e.stage == 0 && e.record.empty();
}

std::string expected_outcome(const Row& row)
{
    const Expect& e = row.expect;
    std::vector<std::string> parts;
    if (probe_row(e)) {
        parts.push_back(joined(e.probe, ", "));
    } else {
        parts.push_back("exit " + std::to_string(e.code) + ", " + expected_record(e));
    }
    return joined(parts, "; ");
}

void check_run(const Row& row, const RunResult& result, std::vector<std::string>& observed,
               std::vector<std::string>& findings)
{
    const Expect& e = row.expect;
    // A run that did not go through is a finding, but the other checks still run and add their
    // own.
    if (!result.started || result.timed_out || !result.setup_error.empty()) {
        findings.push_back("the run did not go through: " + result.setup_error +
                           (result.timed_out ? " (timed out)" : ""));
    }
    // A run ended by a signal skips the output, log and message checks.
    if (result.term_signal != 0) {
        findings.push_back("ended by signal " + std::to_string(result.term_signal));
        observed.push_back("signal " + std::to_string(result.term_signal));
        return;
    }
    if (probe_row(e)) {
        std::vector<std::string> lines = test_support::lines(result.stdout_text);
        size_t next = 0;
        std::vector<std::string> seen;
        for (const std::string& expected : e.probe) {
            // The step is the text up to and including its first space: "grub-update -1" gives
            // "grub-update ".
            std::string step = expected.substr(0, expected.find(' ') + 1);
            size_t at = next;
            // Expected probe lines must appear whole and in order; a missing one does not advance
            // next.
            while (at < lines.size() && lines[at] != expected) {
                ++at;
            }
            if (at == lines.size()) {
                findings.push_back("the probe did not print \"" + expected + "\" (in order)");
                // What it printed for that step instead, for the report.
                for (size_t i = next; i < lines.size(); ++i) {
                    if (lines[i].rfind(step, 0) == 0) {
                        seen.push_back(lines[i]);
                        break;
                    }
                }
            } else {
                seen.push_back(lines[at]);
                next = at + 1;
            }
        }
        // The probe itself must exit 0 whatever its steps printed.
        if (!result.exited(0)) {
            findings.push_back("the probe exited with " + std::to_string(result.exit_code));
        }
        observed.push_back(joined(seen, ", "));
    } else {
        std::string record = progress_text(result).value_or("none");
        observed.push_back("exit " + std::to_string(result.exit_code) + ", " + record);
        if (!result.exited(e.code)) {
            findings.push_back("exit status " + std::to_string(result.exit_code) + ", not " + std::to_string(e.code));
        }
        if (record != expected_record(e)) {
            findings.push_back("final progress record " + record + ", not " + expected_record(e));
        }
    }
    check_logged(e, result, findings);
    if (e.update_log_upgrades) {
        check_update_log(*e.update_log_upgrades, e.code, result, findings);
    }
    // A row with a sentence expects the message file to hold exactly extramsg="sentence" and a
    // newline; without one, no message file.
    std::optional<std::string> message =
        e.sentence ? std::optional<std::string>("extramsg=\"" + *e.sentence + "\"\n") : std::nullopt;
    if (result.message != message) {
        findings.push_back("message file " + ::testing::PrintToString(result.message) + ", not " +
                           ::testing::PrintToString(message));
    }
}

// --- the report -----------------------------------------------------------------

std::string report_field(std::string text)
{
    // Tabs and line breaks would split the report's fields or lines, so each becomes a space.
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

void report(const Row& row, const std::string& verdict, const std::string& expected, const std::string& observed,
            const std::string& detail, const std::string& note)
{
    // Without FAULT_REPORT, or with it empty, nothing is written.
    const char* path = getenv("FAULT_REPORT");
    if (path == nullptr || *path == '\0') {
        return;
    }
    std::string line;
    for (const std::string& field :
         {std::to_string(row.table_order), row.table, std::to_string(row.index), row.name, row.fault, expected,
          observed, verdict, detail, note}) {
        line += (line.empty() ? "" : "\t") + report_field(field);
    }
    line += "\n";
    // Rows of several test processes append to the same file.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open the fault report " << path << ": " << strerror(errno);
        return;
    }
    flock(fd, LOCK_EX);
    ssize_t written = write(fd, line.data(), line.size());
    close(fd);
    // A short write is a test failure naming the report file.
    EXPECT_EQ(written, static_cast<ssize_t>(line.size())) << "fault report " << path;
}

std::string expected_state(const Row& row, const Before& before)
{
    const Expect& e = row.expect;
    std::vector<std::string> parts = {expected_outcome(row)};
    std::vector<std::string> media;
    if (before.boot) {
        media.push_back(std::string("boot ") + content_name(e.boot));
    }
    if (before.factory) {
        media.push_back(std::string("factory ") + content_name(e.factory));
    }
    if (!media.empty()) {
        parts.push_back(joined(media, ", "));
    }
    parts.push_back(e.backup_left ? "vexab@ckup kept" : "no vexab@ckup");
    return joined(parts, "; ");
}

}  // namespace

// A rule that never answered means the run failed some other way: three
// checksum rows share one code, so a row could pass on another open failing
// than the one it names. Rules that only record writes answer nothing.
void check_rules_answered(const Setup& s, const RunResult& result, std::vector<std::string>& findings)
{
    // Record rules are skipped; every other rule must have at least one answer line beginning with
    // its name and a space.
    for (const applsim::SyscallRule& rule : s.request.syscall_rules) {
        if (rule.action == applsim::SyscallRule::Action::Record) {
            continue;
        }
        const bool answered =
            std::any_of(result.syscall_answers.begin(), result.syscall_answers.end(),
                        [&](const std::string& line) { return line.rfind(rule.name + " ", 0) == 0; });
        if (!answered) {
            findings.push_back("the system-call rule \"" + rule.name + "\" answered no call");
        }
    }
}

// A companion that missed its moment (the record it waited for never came,
// its mount could not be made) did not inject the row's fault: whatever the
// run did, it was not what the row names. Every companion of the matrix ends
// with status 0 when it did its part, also when the run's end stops it.
void check_companions(const Setup& s, const RunResult& result, std::vector<std::string>& findings)
{
    for (size_t i = 0; i < s.request.companions.size(); ++i) {
        // The companion is named by its first argument, or "?" when it has none.
        const std::string& name = s.request.companions[i].argv.size() > 1 ? s.request.companions[i].argv[1] : "?";
        // Statuses are matched to companions by position, so a missing status is a finding.
        if (i >= result.companion_status.size()) {
            findings.push_back("companion " + name + " has no status");
        } else if (result.companion_status[i] != 0) {
            findings.push_back("companion " + name + " missed its moment (wait status " +
                               std::to_string(result.companion_status[i]) + ")");
        }
    }
}

void run_row(const Row& row)
{
    // Skipped rows still get a report line, with the reason as detail.
    if (!row.impossible.empty()) {
        report(row, "unreachable by construction", "", "", row.impossible, "");
        GTEST_SKIP() << "unreachable by construction: " << row.impossible;
    }
    if (!row.unreachable.empty()) {
        report(row, "not reachable here", "", "", row.unreachable, "");
        GTEST_SKIP() << "not reachable here: " << row.unreachable;
    }
    Setup s = row.base();
    // inject runs after base, so a row's changes override the base setup.
    row.inject(s);

    std::string error;
    std::unique_ptr<Appliance> appliance = Appliance::create(s.profile, &error);
    ASSERT_NE(appliance, nullptr) << error;
    if (s.with_package) {
        // The package is written before the tools are configured and before the pre-run changes,
        // which read it.
        ASSERT_TRUE(write_package(appliance->host_path(kPackageDir), s.package, &error)) << error;
    }
    for (const auto& [tool, behaviour] : s.tools) {
        ASSERT_TRUE(appliance->configure(tool, behaviour)) << tool;
    }
    if (s.seed_backup_folder) {
        ASSERT_TRUE(appliance->write_file(kEarlierBackupFile, "x\n"));
    }
    for (const auto& change : s.before_run) {
        change(*appliance);
        // An ASSERT inside a change returns only from that callback, so its fatal failure is
        // checked here to stop the row.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    Before before;
    // A partition the appliance does not have, or an unformatted one, has no
    // content to keep. A formatted one that cannot be read back would turn
    // the main invariant off: the row fails instead.
    if (s.profile.boot.present && s.profile.boot.format != ImageFormat::Unformatted) {
        before.boot = appliance->boot_tree();
        ASSERT_TRUE(before.boot.has_value()) << "the boot partition cannot be read back before the run";
    }
    if (s.profile.factory.present && s.profile.factory.format != ImageFormat::Unformatted) {
        before.factory = appliance->factory_tree();
        ASSERT_TRUE(before.factory.has_value()) << "the factory partition cannot be read back before the run";
    }
    // The "-r" argument tells new_boot_partition to expect the old checksum list to stay.
    before.leave_list = std::find(s.request.args.begin(), s.request.args.end(), "-r") != s.request.args.end();

    RunResult result = appliance->run(s.request);

    std::vector<std::string> observed;
    std::vector<std::string> findings;
    // Each check appends to the same findings; observed gathers the run's outcome and then the
    // invariants' summary for the report.
    check_run(row, result, observed, findings);
    check_rules_answered(s, result, findings);
    check_companions(s, result, findings);
    observed.push_back(check_invariants(row, *appliance, result, before, findings));
    if (row.expect.also) {
        row.expect.also(*appliance, result, findings);
    }

    // The verdict and the row's mixed_why note go into the report line.
    std::string verdict = findings.empty() ? "pass" : "FAIL";
    report(row, verdict, expected_state(row, before), joined(observed, "; "), joined(findings, "; "),
           row.expect.mixed_why);
    // FAULT_VERBOSE=1 shows what a passing row saw too, for writing rows.
    const char* verbose = getenv("FAULT_VERBOSE");
    // Verbose output is printed only for passing rows.
    if (verbose != nullptr && *verbose != '\0' && findings.empty()) {
        printf("%s\n", result.describe().c_str());
    }
    // Lists every finding with the row's fault and the run's description.
    EXPECT_TRUE(findings.empty()) << row.fault << "\n  " << joined(findings, "\n  ") << "\n" << result.describe();
}

}  // namespace faults
