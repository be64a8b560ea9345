/*
 * Receives the datagrams that syslog senders write to a unix datagram socket and turns each one
 * into a SyslogLine. open binds the socket without blocking and leaves it writable by anyone;
 * drain reads every datagram that is waiting and parses it with parse_syslog_datagram into a list;
 * take_lines hands that list over and empties it; the destructor removes the socket file. The
 * parser takes off the "<PRI>" header, then the 16-character time stamp, then "TAG[PID]: ", and
 * whatever it cannot read stays in the message.
 */
#include "sim/appliance/syslog_capture.h"

#include "sim/host/host_files.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace applsim {

namespace {

// "Dec 12 23:03:00 ": the fixed-width time stamp glibc puts after the priority.
bool is_timestamp(std::string_view s)
{
    // Only the places of the separators and a leading letter are checked, not the digits: in "Dec
    // 12 23:03:00 " the spaces sit at 3, 6 and 15 and the colons at 9 and 12.
    return s.size() >= 16 && s[3] == ' ' && s[6] == ' ' && s[9] == ':' && s[12] == ':' && s[15] == ' ' &&
           isalpha(static_cast<unsigned char>(s[0]));
}

}  // namespace

SyslogLine parse_syslog_datagram(std::string_view datagram)
{
    SyslogLine line;
    line.raw = std::string(datagram);
    std::string_view rest = datagram;
    // The priority is read only when at least one character lies between '<' and the first '>' and
    // every one of them is a digit, so "<13>Dec ..." gives 13 while "<>" or "<1a>" leaves priority
    // at -1 and the text unchanged.
    if (!rest.empty() && rest[0] == '<') {
        size_t close = rest.find('>');
        if (close != std::string_view::npos && close > 1) {
            bool digits = true;
            for (size_t i = 1; i < close; ++i) {
                digits = digits && isdigit(static_cast<unsigned char>(rest[i]));
            }
            if (digits) {
                line.priority = atoi(std::string(rest.substr(1, close - 1)).c_str());
                rest.remove_prefix(close + 1);
            }
        }
    }
    // The time stamp is skipped, not kept.
    if (is_timestamp(rest)) {
        rest.remove_prefix(16);
    }
    size_t colon = rest.find(": ");
    // A tag is split off only after a priority was read, so a datagram without a header keeps its
    // "x: y" whole as the message; the first ": " ends the tag, and any later one stays in the
    // message.
    if (line.priority >= 0 && colon != std::string_view::npos) {
        std::string_view tag = rest.substr(0, colon);
        // "updater[42]" gives pid 42 and tag "updater"; atoi stops at the closing ']'.
        if (!tag.empty() && tag.back() == ']') {
            size_t open = tag.rfind('[');
            if (open != std::string_view::npos) {
                line.pid = atoi(std::string(tag.substr(open + 1)).c_str());
                tag = tag.substr(0, open);
            }
        }
        line.tag = std::string(tag);
        rest.remove_prefix(colon + 2);
    }
    line.message = std::string(rest);
    return line;
}

// path_ is set only after a successful bind, so only a socket file this object bound is removed.
SyslogCapture::~SyslogCapture()
{
    if (!path_.empty()) {
        unlink(path_.c_str());
    }
}

bool SyslogCapture::open(const std::string& path, std::string* error)
{
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, which the memset provided.
    if (path.size() >= sizeof address.sun_path) {
        *error = "socket path too long: " + path;
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size());
    unique_fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) {
        *error = errno_text("socket");
        return false;
    }
    // A larger receive buffer lets more lines wait in the socket between two drains; whether the
    // kernel grants it is not checked.
    int size = 1 << 20;
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // bind fails when a file already exists at the path, so a socket left over from an earlier run
    // is removed first.
    unlink(path.c_str());
    if (bind(sock.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        *error = errno_text("bind " + path);
        return false;
    }
    // Mode 0666 lets processes of any user send to the socket; a failing chmod is not reported.
    chmod(path.c_str(), 0666);
    socket_ = std::move(sock);
    path_ = path;
    return true;
}

void SyslogCapture::drain()
{
    if (!socket_) {
        return;
    }
    // glibc builds a line of any length; a unix datagram is bounded by the
    // sender's buffer, which this comfortably holds.
    std::string buffer(1 << 18, '\0');
    // The loop ends at the first error other than EINTR; on this non-blocking socket that is the
    // empty queue, so every waiting datagram becomes one line, in the order received.
    for (;;) {
        ssize_t n = recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return;
        }
        lines_.push_back(parse_syslog_datagram(std::string_view(buffer.data(), static_cast<size_t>(n))));
    }
}

std::vector<SyslogLine> SyslogCapture::take_lines()
{
    // Each line is handed over once: the list is left empty.
    return std::exchange(lines_, {});
}

}  // namespace applsim
