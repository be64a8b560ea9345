// get_key_value FILE KEY: prints the value of KEY in FILE as the first line
// of the output. Callers read only that first line, so nothing else is ever
// printed on standard output; failures print nothing there at all.
#include "lib/raii.h"
#include "tools/key_lookup.h"

#include <cstdio>
#include <sys/stat.h>

namespace {

constexpr int kExitFound = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: get_key_value FILE KEY\n"
    "Prints the value of KEY in FILE, followed by a newline, as the first line\n"
    "of the output.\n"
    "\n"
    "Key-value files: lines of KEY=VALUE. Blanks around the key and the value\n"
    "and one pair of double quotes around the value are removed. Lines that\n"
    "start with '#' or ';' are comments. The first matching line counts.\n"
    "\n"
    "Tool output files (keys with blanks, given as one argument): when no\n"
    "KEY=VALUE line names the key (not even one without a value), the first\n"
    "line whose text, after leading blanks, begins with exactly KEY, followed\n"
    "by optional blanks and then ':' or '=', gives the value: the rest of that\n"
    "line after the separator, with blanks trimmed (lines where nothing\n"
    "follows are skipped). So both\n"
    "  System ROM ID = 1234\n"
    "  System ROM ID : 1234\n"
    "print 1234 for the key \"System ROM ID\".\n"
    "\n"
    "Exit status: 0 when the value was printed; 1 when the file cannot be read\n"
    "or holds no such key (nothing is printed); 2 on a wrong argument count.\n";

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    const char* path = argv[1];
    const char* key = argv[2];
    if (key[0] == '\0') {
        return kExitNotFound;
    }
    unique_file in(fopen(path, "re"));
    struct stat st {};
    if (!in || fstat(fileno(in.get()), &st) != 0 || S_ISDIR(st.st_mode)) {
        return kExitNotFound;
    }

    return key_lookup_print(in.get(), key, stdout) == 1 ? kExitFound : kExitNotFound;
}
