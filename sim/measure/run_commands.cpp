#include "sim/measure/run_commands.h"

#include "sim/measure/markdown.h"

#include <map>
#include <set>

namespace applsim {

namespace {

constexpr const char* kBackupFolderName = "vexab@ckup";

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
        if (inside_shell.count(entry.pid) != 0 || inside_shell.count(entry.parent_pid) != 0) {
            inside_shell.insert(entry.pid);
            continue;
        }
        const std::vector<std::string>& argv = entry.call.argv;
        if (entry.tool == "sh" && argv.size() >= 2 && argv[1] == "-c") {
            inside_shell.insert(entry.pid);
        }
        boundaries.push_back({static_cast<int>(boundaries.size()) + 1, entry.tool, tool_call, argv});
    }
    return boundaries;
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
