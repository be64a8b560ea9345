/*
 * Parses the "strace -y" traces of a run into TraceCall records and checks, per process, the order
 * of writes, syncs, closes and renames on one path. read_traces lists the trace files that share a
 * prefix and hands each to parse_trace, which keeps only the lines parse_line can read as
 * completed calls. The checks match calls by the descriptor path strace printed (fd_path) or by
 * the quoted path arguments. replaced_through_forced_temporary and created_and_forced both use
 * follow_file and its Written state to judge write, sync and close order. A failure names the
 * trace file and the 1-based call number.
 */
#include "syscall_trace.h"

#include "tests/support/text.h"

#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <map>

namespace scenario {

namespace {

bool is_write(const std::string& name)
{
    return name == "write" || name == "writev" || name == "pwrite64" || name == "pwritev" || name == "pwritev2";
}

bool is_sync(const TraceCall& call)
{
    // A failed sync forces nothing, so only a result of 0 counts.
    return (call.name == "fsync" || call.name == "fdatasync") && call.result == 0;
}

bool is_rename(const TraceCall& call)
{
    // The checks take the old and new paths as the first two quoted strings; for renameat and
    // renameat2 the directory descriptors are not quoted, so the positions hold.
    return call.name == "rename" || call.name == "renameat" || call.name == "renameat2";
}

bool is_open(const TraceCall& call)
{
    // creat takes no flags argument, which is why created_and_forced accepts it without O_CREAT.
    return call.name == "open" || call.name == "openat" || call.name == "creat";
}

// Decodes one escape of strace's string form (after the backslash at `i`);
// moves `i` to its last character.
char unescape_at(const std::string& text, size_t& i)
{
    char c = text[++i];
    switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case 'v': return '\v';
    case 'f': return '\f';
    default: break;
    }
    // Up to three octal digits: "\177" gives 127, and "\0" followed by a non-digit gives 0.
    if (c >= '0' && c <= '7') {
        int value = c - '0';
        for (int digits = 1; digits < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7'; ++digits) {
            value = value * 8 + (text[++i] - '0');
        }
        return static_cast<char>(value);
    }
    return c;  // \\ and \" and anything else stand for themselves
}

// "name(args) = result": the arguments are split at the commas outside
// strings, brackets and the "<path>" that -y puts behind a descriptor.
bool parse_line(const std::string& line, TraceCall* call)
{
    size_t open = line.find('(');
    // Lines that begin with a non-letter, such as strace's "+++" exit and "---" signal lines, are
    // not calls.
    if (open == std::string::npos || open == 0 || !isalpha(static_cast<unsigned char>(line[0]))) {
        return false;
    }
    call->name = line.substr(0, open);
    int depth = 0;
    int arg = 0;
    std::string first_arg;
    size_t i = open + 1;
    for (; i < line.size(); ++i) {
        char c = line[i];
        // Quoted strings are collected in order whatever their argument position, so strings[0] is
        // the first quoted argument, not argument 0.
        if (c == '"') {
            std::string value;
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                value += line[i] == '\\' ? unescape_at(line, i) : line[i];
            }
            call->strings.push_back(value);
        } else if (c == '<' && i > 0 && (isalnum(static_cast<unsigned char>(line[i - 1])) || line[i - 1] == '_')) {
            size_t close = line.find('>', i);
            if (close == std::string::npos) {
                return false;
            }
            if (arg == 0 && depth == 0) {
                call->fd_path = line.substr(i + 1, close - i - 1);
            }
            i = close;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' && depth == 0) {
            break;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            ++arg;
        } else if (arg == 0 && depth == 0) {
            first_arg += c;
        } else if (depth == 0 && c != ' ' && is_open(*call) && arg == (call->name == "openat" ? 2 : 1)) {
            call->flags += c;
        }
    }
    // strace pads short calls with blanks so that the results line up.
    size_t equals = i < line.size() ? line.find_first_not_of(' ', i + 1) : std::string::npos;
    // If no top-level ")" was found, equals is npos and the line is refused.
    if (equals == std::string::npos || line.compare(equals, 2, "= ") != 0) {
        return false;  // unfinished, or no result
    }
    const char* result = line.c_str() + equals + 2;
    char* end = nullptr;
    // A failing call such as "= -1 ENOENT (No such file)" yields -1 here.
    call->result = strtoll(result, &end, 10);
    if (end == result) {
        return false;  // "?": the process ended inside the call
    }
    // A returned descriptor shown as "= 3</tmp/a>" gives result_path "/tmp/a", taken up to the
    // line's last ">".
    if (*end == '<') {
        size_t close = line.rfind('>');
        call->result_path = line.substr(static_cast<size_t>(end - line.c_str()) + 1,
                                        close - static_cast<size_t>(end - line.c_str()) - 1);
    }
    // For "3</tmp/log>" first_arg is "3", since the path part was skipped, so fd becomes 3;
    // "AT_FDCWD" is not all digits and leaves fd at -1.
    if (!first_arg.empty() && first_arg.find_first_not_of("0123456789") == std::string::npos) {
        call->fd = atoi(first_arg.c_str());
    }
    return true;
}

size_t count_line_ends(const TraceCall& call)
{
    // write(3</log>, "a\nb\n", 4) counts 2.
    size_t ends = 0;
    for (const std::string& s : call.strings) {
        for (char c : s) {
            ends += c == '\n';
        }
    }
    return ends;
}

// The calls on the file `path` made through one descriptor between `from`
// and `to`: written, then forced, then closed, in that order.
struct Written {
    bool wrote = false;
    bool forced = false;  // since the last write
    bool closed = false;
};

std::string where(const ProcessTrace& trace, size_t index)
{
    return trace.name + " call " + std::to_string(index + 1);
}

// Follows the writes, syncs and close of `path` from its open at `from` up
// to (not including) `to`; a failure says what came in the wrong order.
::testing::AssertionResult follow_file(const ProcessTrace& trace, size_t from, size_t to, const std::string& path,
                                       Written* state)
{
    for (size_t i = from; i < to; ++i) {
        const TraceCall& call = trace.calls[i];
        // Calls are matched by path alone, so every descriptor showing `path` feeds the same
        // state.
        if (call.fd_path != path) {
            continue;
        }
        if (is_write(call.name)) {
            if (state->closed) {
                return ::testing::AssertionFailure() << path << " written after its close, " << where(trace, i);
            }
            state->wrote = true;
            // A sync before this write does not cover it.
            state->forced = false;
        } else if (is_sync(call)) {
            // A sync before any write leaves forced false.
            state->forced = state->wrote;
        } else if (call.name == "close" && !state->closed) {
            // Only the first close is judged; a write after it fails above.
            if (state->wrote && !state->forced) {
                return ::testing::AssertionFailure()
                       << path << " closed before what was written was forced to disk, " << where(trace, i);
            }
            state->closed = true;
        }
    }
    return ::testing::AssertionSuccess();
}

// The last open of `path` before `before`; npos when there is none.
size_t last_open(const ProcessTrace& trace, const std::string& path, size_t before)
{
    size_t found = std::string::npos;
    for (size_t i = 0; i < before; ++i) {
        const TraceCall& call = trace.calls[i];
        // The latest match wins, so a temporary opened twice is followed from its last open.
        if (is_open(call) && call.result >= 0 && (call.result_path == path || (!call.strings.empty() && call.strings[0] == path))) {
            found = i;
        }
    }
    return found;
}

}  // namespace

std::vector<TraceCall> parse_trace(const std::string& text)
{
    std::vector<TraceCall> calls;
    for (const std::string& line : test_support::lines(text)) {
        TraceCall call;
        if (parse_line(line, &call)) {
            calls.push_back(std::move(call));
        }
    }
    return calls;
}

std::vector<ProcessTrace> read_traces(const applsim::Appliance& appliance, const std::string& prefix)
{
    // "/tmp/trace" gives directory "/tmp" and matches names beginning with "trace.".
    size_t slash = prefix.rfind('/');
    std::string dir = prefix.substr(0, slash);
    std::string base = prefix.substr(slash + 1) + ".";
    std::vector<ProcessTrace> traces;
    DIR* listing = opendir(appliance.host_path(dir).c_str());
    // A missing directory yields no traces rather than a failure.
    if (listing == nullptr) {
        return traces;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(listing)) {
        // readdir order is unspecified, so the traces come in listing order.
        if (std::string(entry->d_name).rfind(base, 0) == 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(listing);
    for (const std::string& name : names) {
        // A file that cannot be read becomes a trace with no calls.
        traces.push_back({name, parse_trace(appliance.read_file(dir + "/" + name).value_or(""))});
    }
    return traces;
}

::testing::AssertionResult lines_forced_one_by_one(const std::vector<ProcessTrace>& traces, const std::string& path,
                                                   int* lines)
{
    *lines = 0;
    for (const ProcessTrace& trace : traces) {
        // Per descriptor: a whole line is waiting for its sync; anything at all is.
        std::map<int, std::pair<bool, bool>> unforced;
        for (size_t i = 0; i < trace.calls.size(); ++i) {
            const TraceCall& call = trace.calls[i];
            if (call.fd_path != path) {
                continue;
            }
            auto& [line_waiting, data_waiting] = unforced[call.fd];
            if (is_write(call.name)) {
                // A write without a line end may be followed by more writes before the sync: "ab"
                // then "c\n" then fsync passes, while "a\n" then "b\n" fails.
                if (line_waiting) {
                    return ::testing::AssertionFailure()
                           << "a line written to " << path << " before the one before it was forced to disk, "
                           << where(trace, i);
                }
                size_t ends = count_line_ends(call);
                *lines += static_cast<int>(ends);
                line_waiting = ends > 0;
                data_waiting = true;
            } else if (is_sync(call)) {
                line_waiting = data_waiting = false;
            } else if (call.name == "close") {
                if (data_waiting) {
                    return ::testing::AssertionFailure()
                           << path << " closed before its last line was forced to disk, " << where(trace, i);
                }
                // Erasing lets a later reuse of the same descriptor number start clean.
                unforced.erase(call.fd);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult replaced_through_forced_temporary(const std::vector<ProcessTrace>& traces,
                                                             const std::string& target, int* replacements)
{
    *replacements = 0;
    for (const ProcessTrace& trace : traces) {
        for (size_t i = 0; i < trace.calls.size(); ++i) {
            const TraceCall& call = trace.calls[i];
            // Any write through a descriptor showing the target's path fails at once.
            if (call.fd_path == target && is_write(call.name)) {
                return ::testing::AssertionFailure() << target << " written in place, " << where(trace, i);
            }
            // Only successful renames onto the target are judged; the old path is strings[0].
            if (!is_rename(call) || call.result != 0 || call.strings.size() < 2 || call.strings[1] != target) {
                continue;
            }
            const std::string& temporary = call.strings[0];
            size_t opened = last_open(trace, temporary, i);
            if (opened == std::string::npos) {
                return ::testing::AssertionFailure()
                       << temporary << " renamed onto " << target << " without being written, " << where(trace, i);
            }
            Written state;
            ::testing::AssertionResult ordered = follow_file(trace, opened, i, temporary, &state);
            if (!ordered) {
                return ordered;
            }
            // Written, forced but never closed fails here with "closed"; written and closed
            // unforced already failed inside follow_file.
            if (!state.wrote || !state.forced || !state.closed) {
                return ::testing::AssertionFailure()
                       << temporary << " renamed onto " << target << " before it was "
                       << (!state.wrote ? "written" : !state.forced ? "forced to disk" : "closed") << ", "
                       << where(trace, i);
            }
            ++*replacements;
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult created_and_forced(const std::vector<ProcessTrace>& traces, const std::string& target)
{
    int created = 0;
    for (const ProcessTrace& trace : traces) {
        for (size_t i = 0; i < trace.calls.size(); ++i) {
            const TraceCall& call = trace.calls[i];
            // Any rename onto the target fails, whatever its result.
            if (is_rename(call) && call.strings.size() >= 2 && call.strings[1] == target) {
                return ::testing::AssertionFailure() << "renamed onto " << target << ", " << where(trace, i);
            }
            if (!is_open(call) || call.result < 0 || call.strings.empty() || call.strings[0] != target) {
                continue;
            }
            if (call.name != "creat" && call.flags.find("O_CREAT") == std::string::npos) {
                return ::testing::AssertionFailure()
                       << target << " opened without O_CREAT (" << call.flags << "), " << where(trace, i);
            }
            Written state;
            ::testing::AssertionResult ordered = follow_file(trace, i, trace.calls.size(), target, &state);
            if (!ordered) {
                return ordered;
            }
            if (!state.wrote || !state.closed) {
                return ::testing::AssertionFailure()
                       << target << " opened at " << where(trace, i) << " but never " << (state.wrote ? "closed" : "written");
            }
            ++created;
        }
    }
    // Zero creating opens, or two across all processes, both fail.
    if (created != 1) {
        return ::testing::AssertionFailure() << target << " created " << created << " times";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace scenario
