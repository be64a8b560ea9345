// get_key_value FILE KEY: prints the value of KEY in FILE as the first line.
#include <cstdio>

int main(int, char**)
{
    return 1;
}
