// Entry of the system updater. The start-up, command line and run sequence
// land here; for now it only prints its usage.
#include <cstdio>

int main(int, char**)
{
    fputs("Usage: updater [OPTIONS]\n", stderr);
    return 255;
}
