#include "sim/measure/run_commands.h"

#include "sim/measure/markdown.h"

#include <map>
#include <set>

namespace applsim {

namespace {

constexpr const char* kBackupFolderName = "vexab@ckup";

// A copy whose target is on a boot device partition (mounted on
// /tmp/bootmnt) or in the backup folder: what a kill may leave half written.
bool copies_onto_boot_media_or_backup(const StandinOrderedCall& entry)
{
    const std::vector<std::string>& argv = entry.call.argv;
    if (entry.tool != "cp" || argv.size() < 3) {
        return false;
    }
    const std::string& target = argv.back();
    return target.rfind("/tmp/bootmnt", 0) == 0 || target.find(kBackupFolderName) != std::string::npos;
}

}  // namespace

std::string boundary_text(const CommandBoundary& boundary)
{
    if (boundary.tool == "sh" && boundary.argv.size() == 3 && boundary.argv[1] == "-c") {
        return boundary.argv[2];
    }
    return joined(boundary.argv, " ");
}

std::vector<CommandBoundary> command_boundaries(const std::vector<StandinOrderedCall>& order)
{
    std::vector<CommandBoundary> boundaries;
    std::map<std::string, long long> calls_of_tool;
    // Processes of shells started with a command line, and of everything
    // they started for it: their calls are that command's own.
    std::set<long long> inside_shell;
    for (const StandinOrderedCall& entry : order) {
        long long tool_call = ++calls_of_tool[entry.tool];
        bool copy = copies_onto_boot_media_or_backup(entry);
        if (inside_shell.count(entry.pid) != 0 || inside_shell.count(entry.parent_pid) != 0) {
            inside_shell.insert(entry.pid);
            if (copy && !boundaries.empty() && boundaries.back().copy_call == 0) {
                boundaries.back().copy_call = tool_call;
            }
            continue;
        }
        const std::vector<std::string>& argv = entry.call.argv;
        if (entry.tool == "sh" && argv.size() >= 2 && argv[1] == "-c") {
            inside_shell.insert(entry.pid);
        }
        boundaries.push_back({static_cast<int>(boundaries.size()) + 1, entry.tool, tool_call, argv});
        if (copy) {
            boundaries.back().copy_call = tool_call;
        }
    }
    return boundaries;
}

std::vector<CommandBoundary> interruption_points(const std::vector<CommandBoundary>& boundaries)
{
    std::vector<CommandBoundary> points;
    for (const CommandBoundary& boundary : boundaries) {
        points.push_back(boundary);
        if (boundary.copy_call != 0) {
            points.push_back(boundary);
            points.back().inside_copy = true;
        }
    }
    return points;
}

std::string point_label(const CommandBoundary& point)
{
    return std::to_string(point.number) + (point.inside_copy ? "½" : "");
}

std::vector<std::string> backup_copies(const std::vector<CommandBoundary>& commands)
{
    std::vector<std::string> names;
    for (const CommandBoundary& command : commands) {
        std::string text = boundary_text(command);
        const std::string source = "cp -f /tmp/bootmnt/";
        if (text.rfind(source, 0) == 0 && text.find(kBackupFolderName) != std::string::npos) {
            std::string rest = text.substr(source.size());
            names.push_back(rest.substr(0, rest.find(' ')));
        }
    }
    return names;
}

}  // namespace applsim
