/*
 * Builds one message with a data buffer and room for a single SCM_RIGHTS descriptor, which both
 * the sending and the receiving side use over a unix socket.
 */
#include "sim/host/descriptor_passing.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace applsim {

namespace {

// A message of `size` bytes at `data` with room for one descriptor.
struct Message {
    // header points into this object (data_ and control_), so a Message must not be copied or
    // moved once it has been built. data_ refers to the caller's buffer rather than copying it.
    Message(void* data, size_t size) : data_{data, size}
    {
        header.msg_iov = &data_;
        header.msg_iovlen = 1;
        header.msg_control = control_;
        header.msg_controllen = sizeof control_;
    }
    msghdr header {};

private:
    iovec data_;
    // alignas lets CMSG_FIRSTHDR treat the buffer as a cmsghdr, and CMSG_SPACE includes the
    // padding after the descriptor.
    alignas(cmsghdr) char control_[CMSG_SPACE(sizeof(int))] = {};
};

}  // namespace

bool send_descriptor(int socket, int fd, const void* data, size_t size)
{
    Message message(const_cast<void*>(data), size);
    cmsghdr* control = CMSG_FIRSTHDR(&message.header);
    control->cmsg_level = SOL_SOCKET;
    control->cmsg_type = SCM_RIGHTS;
    control->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(control), &fd, sizeof fd);
    ssize_t n;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE. Interrupted
    // sends are retried.
    while ((n = sendmsg(socket, &message.header, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(size);
}

int receive_descriptor(int socket, void* data, size_t size, int flags)
{
    Message message(data, size);
    ssize_t n;
    // MSG_CMSG_CLOEXEC sets close-on-exec on the received descriptor as it arrives, with no window
    // before an fcntl.
    while ((n = recvmsg(socket, &message.header, flags | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    cmsghdr* control = CMSG_FIRSTHDR(&message.header);
    // A short message, or one with no descriptor, gives -1.
    if (n != static_cast<ssize_t>(size) || control == nullptr || control->cmsg_level != SOL_SOCKET ||
        control->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    memcpy(&fd, CMSG_DATA(control), sizeof fd);
    return fd;
}

}  // namespace applsim
