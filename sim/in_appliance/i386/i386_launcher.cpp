// Installed in a simulated appliance in place of a 32-bit program that the
// appliance's own programs run by its fixed path (/bin/get_key_value): the
// program itself lies in /.sim/i386-programs under the same name. The
// launcher starts it with the same arguments, argv[0] and environment, under
// the emulator when this machine's kernel does not run 32-bit programs.
#include "sim/in_appliance/i386/i386_exec.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int, char** argv)
{
    // Known by the file it was started from, whatever argv[0] the caller gave.
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror("i386 launcher: /proc/self/exe");
        return 127;
    }
    self[n] = '\0';
    const std::string program = std::string(applsim::kI386ProgramDir) + "/" + applsim::i386_base_name(self);
    applsim::exec_program(program.c_str(), argv, environ);
    fprintf(stderr, "i386 launcher: cannot run %s: %s\n", program.c_str(), strerror(errno));
    return 127;
}
