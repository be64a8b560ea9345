/*
 * Splits the ordered list of recorded tool calls into the run's commands. Each call outside a
 * shell started with -c opens a new CommandBoundary, numbered from 1. Calls made by such a shell
 * or by any process it started belong to that shell's command. For each command it keeps the
 * per-tool call number of its first copy onto the boot media or into the backup folder and of its
 * first recursive removal of that folder. interruption_points turns these into extra kill points,
 * point_label names each point, and backup_copies picks out the file names copied from the boot
 * mount into the folder.
 */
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
    // Fewer than three arguments leaves no source and target; the target is taken as the last
    // argument.
    if (entry.tool != "cp" || argv.size() < 3) {
        return false;
    }
    const std::string& target = argv.back();
    return target.rfind("/tmp/bootmnt", 0) == 0 || target.find(kBackupFolderName) != std::string::npos;
}

// rm with a recursive option whose operand is the backup folder: the
// removal that ends a run, which a kill can catch with some of the folder's
// entries gone.
bool removes_backup_folder(const StandinOrderedCall& entry)
{
    const std::vector<std::string>& argv = entry.call.argv;
    if (entry.tool != "rm" || argv.size() < 3) {
        return false;
    }
    bool recursive = false;
    // Scans the arguments between the tool name and the operand; any one starting with '-' that
    // holds an r or R, such as "-rf" or "-Rf", counts as recursive.
    for (size_t i = 1; i + 1 < argv.size(); ++i) {
        recursive = recursive || (argv[i].size() > 1 && argv[i][0] == '-' && argv[i].find_first_of("rR") != std::string::npos);
    }
    const std::string& target = argv.back();
    const std::string folder = std::string("/") + kBackupFolderName;
    // The operand matches when it is the folder name alone or a path ending in "/" plus that name,
    // such as "/a/b/<name>".
    return recursive && (target == folder.substr(1) ||
                         (target.size() >= folder.size() &&
                          target.compare(target.size() - folder.size(), std::string::npos, folder) == 0));
}

}  // namespace

std::string boundary_text(const CommandBoundary& boundary)
{
    // A shell command line is shown as its script text rather than as "sh -c ...".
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
        // Calls inside shells are counted too, so tool_call is the nth call of that tool in the
        // whole order: the third cp anywhere gets 3.
        long long tool_call = ++calls_of_tool[entry.tool];
        bool copy = copies_onto_boot_media_or_backup(entry);
        bool removal = removes_backup_folder(entry);
        // Inserting each matching pid chains descendants in: a grandchild of the shell is found
        // through its parent, provided the parent's call came earlier.
        if (inside_shell.count(entry.pid) != 0 || inside_shell.count(entry.parent_pid) != 0) {
            inside_shell.insert(entry.pid);
            // A zero means none found yet, so only the first copy or removal within a command is
            // kept.
            if (copy && !boundaries.empty() && boundaries.back().copy_call == 0) {
                boundaries.back().copy_call = tool_call;
            }
            if (removal && !boundaries.empty() && boundaries.back().removal_call == 0) {
                boundaries.back().removal_call = tool_call;
            }
            continue;
        }
        const std::vector<std::string>& argv = entry.call.argv;
        // The shell's own call still falls through to open a boundary; only calls after it are
        // absorbed.
        if (entry.tool == "sh" && argv.size() >= 2 && argv[1] == "-c") {
            inside_shell.insert(entry.pid);
        }
        CommandBoundary boundary;
        boundary.number = static_cast<int>(boundaries.size()) + 1;
        boundary.tool = entry.tool;
        boundary.tool_call = tool_call;
        boundary.argv = argv;
        boundaries.push_back(boundary);
        if (copy) {
            boundaries.back().copy_call = tool_call;
        }
        if (removal) {
            boundaries.back().removal_call = tool_call;
        }
    }
    return boundaries;
}

std::vector<CommandBoundary> interruption_points(const std::vector<CommandBoundary>& boundaries)
{
    std::vector<CommandBoundary> points;
    for (const CommandBoundary& boundary : boundaries) {
        points.push_back(boundary);
        // A command with a copy and removal_entries 2 gives four points, labeled "5", "5½", "5:1"
        // and "5:2" for command 5.
        if (boundary.copy_call != 0) {
            points.push_back(boundary);
            points.back().inside_copy = true;
        }
        for (int gone = 1; boundary.removal_call != 0 && gone <= boundary.removal_entries; ++gone) {
            points.push_back(boundary);
            points.back().after_entries = gone;
        }
    }
    return points;
}

std::string point_label(const CommandBoundary& point)
{
    // Points of a rolled-back update are prefixed "r", e.g. "r5½".
    std::string label = point.update == MeasuredUpdate::rolled_back ? "r" : "";
    label.append(std::to_string(point.number));
    if (point.inside_copy) {
        label.append("½");
    }
    if (point.after_entries > 0) {
        label.append(":").append(std::to_string(point.after_entries));
    }
    return label;
}

std::vector<std::string> backup_copies(const std::vector<CommandBoundary>& commands)
{
    std::vector<std::string> names;
    for (const CommandBoundary& command : commands) {
        std::string text = boundary_text(command);
        const std::string source = "cp -f /tmp/bootmnt/";
        // Only commands whose text starts with exactly this prefix and mention the folder count;
        // the name is the rest up to the first space, so "cp -f /tmp/bootmnt/kernel
        // /mnt/<folder>/kernel" gives "kernel".
        if (text.rfind(source, 0) == 0 && text.find(kBackupFolderName) != std::string::npos) {
            std::string rest = text.substr(source.size());
            names.push_back(rest.substr(0, rest.find(' ')));
        }
    }
    return names;
}

}  // namespace applsim
