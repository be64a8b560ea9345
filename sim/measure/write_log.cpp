/*
 * Reads a disk's write log, finds which fsync caused each flush, and rebuilds partition images
 * from it. read_write_log parses the records into DiskEvents. fsync_calls parses timed fsync
 * notes, and mark_flush_causes uses them to label the flushes. rebuild_image copies the image
 * taken before the run, then writes over it the leading whole events and any extra write pieces.
 */
#include "sim/measure/write_log.h"

#include "sim/host/host_files.h"
#include "lib/raii.h"

#include <cstring>
#include <fcntl.h>
#include <sstream>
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
        // The length is checked before memcpy, so a log ending in part of a head is an error and
        // is not read past its end.
        if (log->size() - at < sizeof head) {
            *error = path + ": a record head is cut at byte " + std::to_string(at);
            return std::nullopt;
        }
        memcpy(&head, log->data() + at, sizeof head);
        at += sizeof head;
        DiskEvent event;
        // The raw kind is cast first and checked below: anything other than Write or Flush is
        // rejected.
        event.kind = static_cast<DiskRecordKind>(head.kind);
        event.offset = head.offset;
        event.time_ns = static_cast<int64_t>(head.time_ns);
        if (event.kind == DiskRecordKind::Write) {
            // Only writes have data after their head; a flush's length field is not used.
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

const char* flush_cause_text(FlushCause cause)
{
    switch (cause) {
    case FlushCause::Other:
        break;
    case FlushCause::FileFsync:
        return "flush (file fsync)";
    case FlushCause::DeviceFsync:
        return "flush (device fsync)";
    }
    return "flush";
}

std::vector<FsyncCall> fsync_calls(const std::vector<std::string>& notes)
{
    std::vector<FsyncCall> calls;
    for (const std::string& note : notes) {
        // Text up to the first tab is skipped. A line without a tab is parsed whole as "start end
        // kind target".
        const size_t tab = note.find('\t');
        std::istringstream fields(tab == std::string::npos ? note : note.substr(tab + 1));
        FsyncCall call;
        std::string kind;
        // Lines that do not parse, or that record a call other than fsync or fdatasync, are
        // skipped.
        if (!(fields >> call.start_ns >> call.end_ns >> kind) || (kind != "fsync" && kind != "fdatasync")) {
            continue;
        }
        // The rest of the line, blanks and all, is the target.
        std::getline(fields >> std::ws, call.target);
        calls.push_back(std::move(call));
    }
    return calls;
}

void mark_flush_causes(const std::vector<FsyncCall>& calls, const std::string& device_node,
                       std::vector<DiskEvent>* events)
{
    for (DiskEvent& event : *events) {
        if (event.kind != DiskRecordKind::Flush) {
            continue;
        }
        // Each flush is reset to Other first, so running this again replaces earlier labels.
        event.cause = FlushCause::Other;
        for (const FsyncCall& call : calls) {
            // Both ends of a call's interval are inclusive, and the first call in the list that
            // contains the flush's time decides its cause.
            if (call.start_ns <= event.time_ns && event.time_ns <= call.end_ns) {
                event.cause = call.target == device_node ? FlushCause::DeviceFsync : FlushCause::FileFsync;
                break;
            }
        }
    }
}

WritePiece whole_write(const std::vector<DiskEvent>& events, size_t index)
{
    // at() throws when the index is past the end; the piece covers all of that write's data.
    return {index, 0, events.at(index).data.size()};
}

namespace {

bool write_piece(int fd, const std::vector<DiskEvent>& events, const WritePiece& piece, const std::string& image,
                 std::string* error)
{
    // `offset` is checked against the size before `size - offset` is computed, so the subtraction
    // cannot wrap around.
    if (piece.event >= events.size() || events[piece.event].kind != DiskRecordKind::Write ||
        piece.offset > events[piece.event].data.size() ||
        piece.length > events[piece.event].data.size() - piece.offset) {
        *error = "no write holds the piece of event " + std::to_string(piece.event) + " at " +
                 std::to_string(piece.offset) + "+" + std::to_string(piece.length);
        return false;
    }
    const DiskEvent& event = events[piece.event];
    // The piece goes to the same place on the image as on the disk: the write's offset plus the
    // piece's offset within its data.
    ssize_t n = pwrite(fd, event.data.data() + piece.offset, piece.length,
                       static_cast<off_t>(event.offset + piece.offset));
    // A short write counts as a failure, just as an error does.
    if (n != static_cast<ssize_t>(piece.length)) {
        *error = errno_text("write " + image);
        return false;
    }
    return true;
}

}  // namespace

bool rebuild_image(const std::string& before, const std::vector<DiskEvent>& events, const DiskPieces& applied,
                   const std::string& image, std::string* error)
{
    // whole_events may equal the number of events, which applies all of them.
    if (applied.whole_events > events.size()) {
        *error = "the log has no event " + std::to_string(applied.whole_events);
        return false;
    }
    // Every rebuild starts from a fresh copy of `before`, so no earlier rebuild's writes remain.
    if (!copy_file(before, image)) {
        *error = "cannot copy " + before + " to " + image;
        return false;
    }
    unique_fd fd(open(image.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        *error = errno_text("open " + image);
        return false;
    }
    for (size_t i = 0; i < applied.whole_events; ++i) {
        // Flushes among the first whole events change no bytes and are skipped.
        if (events[i].kind == DiskRecordKind::Write && !write_piece(fd.get(), events, whole_write(events, i), image, error)) {
            return false;
        }
    }
    // Pieces are written after the whole events, so a piece that overlaps an earlier write
    // replaces its bytes.
    for (const WritePiece& piece : applied.pieces) {
        if (!write_piece(fd.get(), events, piece, image, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace applsim
