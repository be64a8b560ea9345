/*
 * Turns what the update run reports into text for a person. ProgressBar takes the current record
 * of a ProgressWatch on each update: on a terminal it redraws one line in place, and tick
 * refreshes its clock once a second; otherwise it writes one line per update, and finish ends the
 * terminal line. outcome_text and refusal_reason turn a RunResult and the last progress record
 * into one sentence, with exit codes read according to the stage reached. print_summary prints the
 * whole report: outcome, exit status, stages, log files, syslog tail and output streams. It then
 * compares a snapshot of the partitions taken before the run with one it takes itself, so the
 * caller must call snapshot_partitions before running.
 */
#include "sim/cli/cli_summary.h"

#include "sim/host/host_files.h"

#include <cstdlib>
#include <unistd.h>

namespace applsim {

// Whether the stream is a terminal is decided once, and the clock shown counts from construction.
ProgressBar::ProgressBar(FILE* out)
    : out_(out), tty_(isatty(fileno(out)) != 0), start_(std::chrono::steady_clock::now())
{
}

double ProgressBar::seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressBar::update(const ProgressWatch& watch)
{
    // Update does nothing until the watch has a record. Off a terminal, each call with a record
    // prints a line, even when the record has not changed.
    const std::optional<ProgressRecord>& record = watch.current();
    if (!record) {
        return;
    }
    record_ = record;
    if (!tty_) {
        fprintf(out_, "  %6.1f s  progress %c %4d  %s\n", seconds(), record->stage, record->value,
                stage_name(record->stage));
        fflush(out_);
        return;
    }
    // A failure record carries the code, not a percentage: the bar stays
    // where the stage had got to.
    if (record->value >= 0) {
        // Percentages above 100 are clamped, so a value of 150 shows as 100%.
        percent_ = record->value > 100 ? 100 : record->value;
    }
    draw();
}

void ProgressBar::tick()
{
    // Redraws only when the whole second has changed since the last draw, and only after a first
    // record has arrived.
    if (tty_ && record_ && static_cast<long>(seconds()) != shown_second_) {
        draw();
    }
}

void ProgressBar::draw()
{
    constexpr int kWidth = 40;
    // The bar is 40 characters wide: at 57% it has 57*40/100 = 22 '#' and 18 '.'.
    int filled = percent_ * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    bool failed = record_->value < 0;
    // A failure value of -21 shows as "failed, code 21".
    std::string figure = failed ? "failed, code " + std::to_string(-record_->value) : std::to_string(percent_) + "%";
    double now = seconds();
    shown_second_ = static_cast<long>(now);
    // The carriage return redraws over the same line, and ESC [K clears whatever an earlier,
    // longer line left behind.
    fprintf(out_, "\r  [%s] %c %-14s %-16s %4ld s\033[K", bar.c_str(), record_->stage, stage_name(record_->stage),
            figure.c_str(), shown_second_);
    fflush(out_);
    drawn_ = true;
}

void ProgressBar::finish()
{
    // The newline is written only after a draw, and the flag is reset, so calling finish twice
    // adds one line at most.
    if (drawn_) {
        fprintf(out_, "\n");
        drawn_ = false;
    }
}

namespace {

std::string refusal_reason(char stage, int code)
{
    // Codes from stage 'P' are matched first and all other codes fall through to the general
    // table. So ('P', 16) means the boot images could not be installed, while any other stage with
    // 16 means not enough space.
    if (stage == 'P') {
        switch (code) {
        case 15:
            return "the boot images could not be backed up";
        case 16:
            return "the new boot images could not be installed (the old ones were put back)";
        case 19:
            return "the boot images could not be prepared";
        case 21:
            return "a boot partition, factory partition or BIOS step failed";
        }
    }
    switch (code) {
    case 1:
        return "the start directory cannot be opened";
    case 2:
        return "the start directory cannot be entered again";
    case 3:
        return "the package directory cannot be entered";
    case 5:
        return "the system partition cannot be mounted";
    case 6:
        return "the installed system's version is unreadable";
    case 7:
        return "the package's VERSION is unusable";
    case 8:
        return "the system's model identifier is unreadable";
    case 9:
        return "the package's model identifier is unreadable";
    case 10:
        return "the package is not newer than the system";
    case 12:
        return "the package is for another model";
    case 13:
        return "a major version below 2";
    case 16:
        return "not enough space";
    case 20:
        return "the system is too old to be updated directly";
    case 26:
        return "the archives could not be staged on the volume";
    case 255:
        return "the command line was refused";
    }
    // An unknown code is shown as "code N".
    return "code " + std::to_string(code);
}

}  // namespace

std::string outcome_text(const RunResult& result, const std::optional<ProgressRecord>& last)
{
    // The checks run in order: not started, timed out, ended by a signal (exit code below 0), then
    // the exit code.
    if (!result.started) {
        return "not started: " + result.setup_error;
    }
    if (result.timed_out) {
        return "killed at the timeout";
    }
    if (result.exit_code < 0) {
        return "ended by signal " + std::to_string(result.term_signal);
    }
    if (result.exit_code == 0) {
        // Exit 0 counts as a completed update only when the last record is at stage 'R' or 'S'.
        if (last && (last->stage == 'R' || last->stage == 'S')) {
            return "the update has been completed";
        }
        return "exit status 0";
    }
    // With no progress record the stage is taken as 'A', so the stage 'P' codes never apply.
    return "failed: " + refusal_reason(last ? last->stage : 'A', result.exit_code);
}

// Paths ending in '/' are directories, and their added lines omit a size. Additions and changes
// follow the order of `after`, and removals, which show no size, follow.
std::vector<std::string> tree_changes(const ImageTree& before, const ImageTree& after)
{
    std::vector<std::string> changes;
    for (const auto& [path, content] : after) {
        auto old = before.find(path);
        bool dir = !path.empty() && path.back() == '/';
        if (old == before.end()) {
            changes.push_back("+ " + path + (dir ? "" : " (" + std::to_string(content.size()) + " bytes)"));
        } else if (old->second != content) {
            changes.push_back("~ " + path + " (" + std::to_string(old->second.size()) + " -> " +
                              std::to_string(content.size()) + " bytes)");
        }
    }
    for (const auto& [path, content] : before) {
        if (after.count(path) == 0) {
            changes.push_back("- " + path);
        }
    }
    return changes;
}

RunSnapshot snapshot_partitions(const Appliance& appliance)
{
    RunSnapshot snapshot;
    // A partition absent from the profile leaves its tree empty, and print_changes then prints
    // nothing for it.
    if (appliance.profile().boot.present) {
        snapshot.boot = appliance.boot_tree();
    }
    if (appliance.profile().factory.present) {
        snapshot.factory = appliance.factory_tree();
    }
    return snapshot;
}

std::vector<ProgressRecord> parse_stage_lines(const std::string& text)
{
    std::vector<ProgressRecord> records;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line is read even when the text lacks a final newline.
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        // Each line is passed with ':' appended, and lines that do not parse are skipped.
        std::optional<ProgressRecord> record = parse_progress_record(line + ":");
        if (record) {
            records.push_back(*record);
        }
    }
    return records;
}

namespace {

// No text prints "(none)" and empty text prints "(empty)". Otherwise each line is indented, and a
// final newline adds no empty line.
void print_block(FILE* out, const char* title, const std::optional<std::string>& text)
{
    fprintf(out, "%s:", title);
    if (!text) {
        fprintf(out, " (none)\n");
        return;
    }
    if (text->empty()) {
        fprintf(out, " (empty)\n");
        return;
    }
    fprintf(out, "\n");
    size_t pos = 0;
    while (pos < text->size()) {
        size_t end = text->find('\n', pos);
        fprintf(out, "    %s\n", text->substr(pos, end == std::string::npos ? std::string::npos : end - pos).c_str());
        pos = end == std::string::npos ? text->size() : end + 1;
    }
}

void print_changes(FILE* out, const char* title, const std::optional<ImageTree>& before,
                   const std::optional<ImageTree>& after)
{
    // Nothing is printed unless the partition was captured both before and after.
    if (!before || !after) {
        return;
    }
    std::vector<std::string> changes = tree_changes(*before, *after);
    fprintf(out, "%s:%s\n", title, changes.empty() ? " unchanged" : "");
    for (const std::string& change : changes) {
        fprintf(out, "    %s\n", change.c_str());
    }
}

}  // namespace

namespace {

std::string syslog_text(const SyslogLine& line)
{
    std::string message = line.message;
    // Only trailing newlines are removed; newlines inside the message stay.
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    return message;
}

// The whole syslog of a run in a file that outlives the appliance's scratch
// area; "" when none can be made.
std::string save_syslog(const std::vector<SyslogLine>& lines)
{
    // Uses TMPDIR when it is set and non-empty, and /tmp otherwise. mkstemp replaces the XXXXXX,
    // and the file is left in place for the reader.
    const char* tmpdir = getenv("TMPDIR");
    std::string path = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                       "/appliance-sim-syslog.XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
        return "";
    }
    std::string text;
    for (const SyslogLine& line : lines) {
        text += syslog_text(line) + "\n";
    }
    // A failed write returns "" even though the file was created.
    bool written = write_all(fd, text);
    close(fd);
    return written ? path : "";
}

void print_syslog(FILE* out, const std::vector<SyslogLine>& lines, size_t tail)
{
    size_t first = 0;
    // A tail of 0 shows every line. With 500 lines and a tail of 50, the first 450 are skipped,
    // and only then is the whole log saved to a file.
    if (tail > 0 && lines.size() > tail) {
        first = lines.size() - tail;
        std::string saved = save_syslog(lines);
        fprintf(out, "syslog: %zu lines, the last %zu below (%zu earlier ones not shown; the whole log: %s)\n",
                lines.size(), tail, first, saved.empty() ? "could not be saved" : saved.c_str());
    } else {
        fprintf(out, "syslog: %zu lines\n", lines.size());
    }
    for (size_t i = first; i < lines.size(); ++i) {
        fprintf(out, "    %s\n", syslog_text(lines[i]).c_str());
    }
}

}  // namespace

void print_summary(FILE* out, const Appliance& appliance, const RunResult& result,
                   const std::vector<ProgressRecord>& stages, const RunSnapshot& before, size_t syslog_tail)
{
    std::optional<ProgressRecord> last;
    // The last stage comes from the run's final progress text, not from `stages`.
    if (result.progress) {
        last = parse_progress_record(*result.progress);
    }
    fprintf(out, "result: %s\n", outcome_text(result, last).c_str());
    // Exit status is printed only for runs that started and did not time out.
    if (result.started && !result.timed_out) {
        if (result.exit_code >= 0) {
            fprintf(out, "exit status: %d (%.1f s)\n", result.exit_code, result.run_ms / 1000.0);
        } else {
            fprintf(out, "exit status: signal %d\n", result.term_signal);
        }
    }
    fprintf(out, "stages seen:");
    if (stages.empty()) {
        fprintf(out, " (no progress record)");
    }
    for (const ProgressRecord& record : stages) {
        fprintf(out, " %s", record.text().c_str());
    }
    fprintf(out, "\n");
    print_block(out, "update log (/var/log/vexaupdate.log)", result.update_log);
    print_block(out, "message (/tmp/update.message)", result.message);
    print_syslog(out, result.syslog, syslog_tail);
    if (!result.stdout_text.empty()) {
        print_block(out, "standard output", result.stdout_text);
    }
    if (!result.stderr_text.empty()) {
        print_block(out, "standard error", result.stderr_text);
    }
    // The after-snapshot is taken here, so this must be called after the run and before the
    // appliance changes again.
    RunSnapshot after = snapshot_partitions(appliance);
    print_changes(out, "boot partition /dev/vexaboot2", before.boot, after.boot);
    print_changes(out, "factory partition /dev/vexaboot1", before.factory, after.factory);
    // Mount points still mounted after the run are listed on one line.
    if (!result.mounts_left.empty()) {
        fprintf(out, "left mounted:");
        for (const std::string& point : result.mounts_left) {
            fprintf(out, " %s", point.c_str());
        }
        fprintf(out, "\n");
    }
}

}  // namespace applsim
