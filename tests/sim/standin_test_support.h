// Scratch roots and a runner for the stand-in tests: the stand-ins run
// directly on the host with SIM_ROOT pointing at a scratch directory, so
// nothing outside it is read or written.
#pragma once
#include <string>
#include <vector>

namespace standin_test {

// A fresh directory under /var/tmp, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` with `args` (argv[0] is `argv0`, or the program path) in
// `cwd`, with SIM_ROOT set to `sim_root`.
RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& sim_root,
              const std::string& cwd, const std::string& argv0 = "");

std::string standin_program(const std::string& name);  // host path of a built stand-in
void write_text(const std::string& path, const std::string& text, int mode = 0644);
std::string read_text(const std::string& path);
bool exists(const std::string& path);
// The words of a line split at blanks and tabs.
std::vector<std::string> words(const std::string& line);
std::vector<std::string> lines(const std::string& text);

}  // namespace standin_test
