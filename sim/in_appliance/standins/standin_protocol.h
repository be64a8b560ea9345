// The file formats between a scenario and the stand-ins: the control file a
// scenario writes and the call records a stand-in appends. Both sides (the
// simulator on the host, the stand-in inside the appliance) use this code, so
// the formats are defined once.
//
// Control file: one "key=value" line per setting; the value is escaped (see
// escape) so that an output with newlines fits on one line.
// Call record: one line per call, the working directory and then every
// argument, each escaped and separated by a tab.
// Time record: one line per call that ended, in a file of its own beside
// the call records (so that records written before calls had times, and
// readers that know nothing of times, stay as they were): the index of the
// call's record (0 for the first line of the call records), its start and
// its end in nanoseconds, separated by tabs.
#pragma once
#include "sim/appliance/standin_control.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// Backslash escapes for "\\", newline, tab, carriage return and every other
// control byte ("\xHH"); everything else stands as it is.
std::string escape(std::string_view text);
std::string unescape(std::string_view text);

std::string control_text(const StandinBehaviour& behaviour);
StandinBehaviour parse_control(std::string_view text);
// The value of a tool-specific setting, or `fallback` when it is not set.
std::string extra_value(const StandinBehaviour& behaviour, std::string_view key,
                        std::string_view fallback = {});
bool has_extra(const StandinBehaviour& behaviour, std::string_view key);

std::string call_record(std::string_view cwd, const std::vector<std::string>& argv);
std::vector<StandinCall> parse_calls(std::string_view text);

// The run's order of calls across all tools: one line per call, the tool,
// the caller's process id and its parent's, then the call record's fields,
// each escaped and separated by a tab.
std::string order_record(std::string_view tool, long pid, long parent_pid, std::string_view cwd,
                         const std::vector<std::string>& argv);
std::vector<StandinOrderedCall> parse_order(std::string_view text);

std::string time_record(uint64_t index, int64_t start_ns, int64_t end_ns);
// Gives each call the times that `text` holds for it; lines that are torn or
// name no call are passed over.
void apply_times(std::string_view text, std::vector<StandinCall>* calls);

// One line of "sfdisk -l -uS -N<n> DISK" in the word layout the partition
// query reads: device, start, end, sectors, type (hex), type name.
std::string sfdisk_line(std::string_view device, uint64_t start, uint64_t sectors,
                        unsigned type, std::string_view type_name);

// Decimal parsing that never throws: `fallback` when the text is not a number.
long long to_number(std::string_view text, long long fallback);

}  // namespace standin
