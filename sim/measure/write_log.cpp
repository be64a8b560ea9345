#include "sim/measure/write_log.h"

#include "sim/host/host_files.h"
#include "lib/raii.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace applsim {

std::optional<std::vector<DiskEvent>> read_write_log(const std::string& path, std::string* error)
{
    std::optional<std::string> log = read_file(path);
    if (!log) {
        *error = "cannot read " + path;
        return std::nullopt;
    }
    std::vector<DiskEvent> events;
    size_t at = 0;
    while (at < log->size()) {
        DiskRecordHead head{};
        if (log->size() - at < sizeof head) {
            *error = path + ": a record head is cut at byte " + std::to_string(at);
            return std::nullopt;
        }
        memcpy(&head, log->data() + at, sizeof head);
        at += sizeof head;
        DiskEvent event;
        event.kind = static_cast<DiskRecordKind>(head.kind);
        event.offset = head.offset;
        event.time_ns = static_cast<int64_t>(head.time_ns);
        if (event.kind == DiskRecordKind::Write) {
            if (log->size() - at < head.length) {
                *error = path + ": a write's data is cut at byte " + std::to_string(at);
                return std::nullopt;
            }
            event.data = log->substr(at, head.length);
            at += head.length;
        } else if (event.kind != DiskRecordKind::Flush) {
            *error = path + ": unknown record kind " + std::to_string(head.kind);
            return std::nullopt;
        }
        events.push_back(std::move(event));
    }
    return events;
}

bool rebuild_image(const std::string& before, const std::vector<DiskEvent>& events,
                   const std::vector<size_t>& applied, const std::string& image, std::string* error)
{
    if (!copy_file(before, image)) {
        *error = "cannot copy " + before + " to " + image;
        return false;
    }
    unique_fd fd(open(image.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        *error = errno_text("open " + image);
        return false;
    }
    for (size_t index : applied) {
        const DiskEvent& event = events.at(index);
        if (event.kind != DiskRecordKind::Write) {
            continue;
        }
        ssize_t n = pwrite(fd.get(), event.data.data(), event.data.size(), static_cast<off_t>(event.offset));
        if (n != static_cast<ssize_t>(event.data.size())) {
            *error = errno_text("write " + image);
            return false;
        }
    }
    return true;
}

}  // namespace applsim
