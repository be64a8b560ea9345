// The updater's stages write fixed paths (/tmp/update.progress,
// /var/log/vexaupdate.log, /tmp/update.message). This test program moves
// itself into a private mount namespace before any test runs and puts fresh
// tmpfs mounts over /tmp and /var/log there, so nothing of this machine's own
// /tmp or /var/log is touched and everything vanishes when the program ends.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <initializer_list>
#include <sys/mount.h>
#include <unistd.h>

namespace {

void die(const char* what)
{
    fprintf(stderr, "private mount namespace: %s: %s\n", what, strerror(errno));
    _exit(99);
}

struct PrivateMountNamespace {
    PrivateMountNamespace()
    {
        if (unshare(CLONE_NEWNS) != 0) {
            die("unshare");
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            die("make / private");
        }
        for (const char* path : {"/tmp", "/var/log"}) {
            if (mount("tmpfs", path, "tmpfs", 0, "mode=1777") != 0) {
                die(path);
            }
        }
    }
};

const PrivateMountNamespace g_private_mount_namespace;

}  // namespace
