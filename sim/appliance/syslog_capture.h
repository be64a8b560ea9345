// The appliance's /dev/log: a datagram socket bound by the simulator, so that
// every syslog line of a run (the updater's static glibc syslog, the
// stand-ins, companions) is captured in the order it was sent.
#pragma once
#include "lib/raii.h"

#include <string>
#include <string_view>
#include <vector>

namespace applsim {

struct SyslogLine {
    int priority = -1;  // facility * 8 + severity, -1 when the header is missing
    std::string tag;    // ident, "updater" unless openlog() named another
    int pid = 0;        // 0 unless LOG_PID was asked for
    std::string message;
    std::string raw;    // the datagram as received

    int severity() const { return priority < 0 ? -1 : priority & 7; }
};

// Parses the glibc datagram "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE".
SyslogLine parse_syslog_datagram(std::string_view datagram);

class SyslogCapture {
public:
    SyslogCapture() = default;
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    // Binds the socket at `path` (replacing a stale one), readable by anyone.
    bool open(const std::string& path, std::string* error);
    int fd() const { return socket_.get(); }
    // Reads every datagram that is waiting; never blocks.
    void drain();
    std::vector<SyslogLine> take_lines();

private:
    unique_fd socket_;
    std::string path_;
    std::vector<SyslogLine> lines_;
};

}  // namespace applsim
