#include "standin_test_support.h"

#include "tests/support/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace standin_test {

RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& sim_root,
              const std::string& cwd, const std::string& argv0)
{
    RunResult result;
    // Named by this process, so that runs from several processes never share.
    std::string suffix = std::to_string(getpid());
    std::string out_path = sim_root + "/.run.out." + suffix;
    std::string err_path = sim_root + "/.run.err." + suffix;
    pid_t child = fork();
    if (child == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        // Any setup failure ends the child with 126 and a failed execv with 127, so the caller
        // sees these as the exit status.
        if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0 ||
            chdir(cwd.c_str()) != 0 || setenv("SIM_ROOT", sim_root.c_str(), 1) != 0) {
            _exit(126);
        }
        std::vector<std::string> strings;
        // Only argv[0] changes; execv still runs `program`.
        strings.push_back(argv0.empty() ? program : argv0);
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : strings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    // Waits again when a signal interrupts waitpid.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = test_support::read_file(out_path);
    result.err = test_support::read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}

std::string standin_program(const std::string& name)
{
    return std::string(BUILD_DIR) + "/sim/standins/" + name;
}

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> result;
    std::string word;
    // Runs of blanks and tabs yield no empty words, but a newline stays inside a word: "x  1\n"
    // gives {"x", "1\n"}.
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) {
                result.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        result.push_back(word);
    }
    return result;
}

}  // namespace standin_test
