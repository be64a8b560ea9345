// A read stream over a text whose reads fail (EIO) from a given offset on,
// as a file on a failing disk does: what lies before the offset is read,
// nothing after it. With `failing_pass` above 0 the reads fail only after
// that many rewinds, as when a disk starts failing between two reads.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <utility>

namespace test_support {

class FailingStream {
public:
    FailingStream(std::string text, size_t fail_at, int failing_pass = 0)
        : text_(std::move(text)), fail_at_(fail_at), failing_pass_(failing_pass)
    {
        cookie_io_functions_t io{};
        io.read = &FailingStream::read;
        io.seek = &FailingStream::seek;
        stream_ = fopencookie(this, "r", io);
    }
    ~FailingStream()
    {
        if (stream_ != nullptr) {
            fclose(stream_);
        }
    }
    FailingStream(const FailingStream&) = delete;
    FailingStream& operator=(const FailingStream&) = delete;
    FILE* get() const { return stream_; }

private:
    static ssize_t read(void* cookie, char* buffer, size_t size)
    {
        auto* self = static_cast<FailingStream*>(cookie);
        const size_t end = self->pass_ >= self->failing_pass_ ? self->fail_at_ : self->text_.size();
        if (self->at_ >= end) {
            if (end == self->text_.size()) {
                return 0;
            }
            errno = EIO;
            return -1;
        }
        size_t n = end - self->at_;
        n = n < size ? n : size;
        memcpy(buffer, self->text_.data() + self->at_, n);
        self->at_ += n;
        return static_cast<ssize_t>(n);
    }
    // Only the rewind to the start that a second pass makes.
    static int seek(void* cookie, off64_t* offset, int whence)
    {
        if (whence != SEEK_SET || *offset != 0) {
            return -1;
        }
        auto* self = static_cast<FailingStream*>(cookie);
        self->at_ = 0;
        ++self->pass_;
        return 0;
    }

    std::string text_;
    size_t fail_at_;
    int failing_pass_;
    int pass_ = 0;
    size_t at_ = 0;
    FILE* stream_ = nullptr;
};

}  // namespace test_support
