// A descriptor handed from one process to another over a unix socket
// (SCM_RIGHTS), with a few bytes of data in the same message: how a
// seccomp listener made by the program's process reaches the simulator
// process that answers it.
#pragma once
#include <cstddef>

namespace applsim {

// Sends `fd` with the `size` bytes at `data` (at least one) as one message;
// false when it could not be sent whole.
bool send_descriptor(int socket, int fd, const void* data, size_t size);
// Receives one message of exactly `size` bytes into `data` with one
// descriptor (close-on-exec), which it returns; -1 otherwise. `flags` are
// recvmsg's (MSG_DONTWAIT for a message that must be there already).
int receive_descriptor(int socket, void* data, size_t size, int flags = 0);

}  // namespace applsim
