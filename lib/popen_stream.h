// Owner of a stream opened with proc_popen: closing it also collects the child.
#pragma once
#include <cstdio>
#include <memory>

#include "lib/proc.h"

struct popen_closer {
    void operator()(FILE* f) const { (void)proc_pclose(f); }
};
using unique_popen = std::unique_ptr<FILE, popen_closer>;
