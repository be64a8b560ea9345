// What the fuzz targets share: a failed expectation that libFuzzer reports as
// a crash with its input, the input cut into the text parts a target feeds,
// and read streams over bytes in memory.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

// A broken expectation is a finding like a sanitizer report: abort, so that
// libFuzzer keeps the input as a crash artifact.
#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #cond);    \
            abort();                                                                          \
        }                                                                                     \
    } while (0)

namespace fuzz {

inline std::string bytes(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The text before the first newline, and what follows that newline (all of
// the input and nothing when there is none). Seeds stay readable files: the
// first line names the key, the rest is the file that holds it.
inline std::pair<std::string, std::string> split_first_line(const std::string& input)
{
    const size_t newline = input.find('\n');
    if (newline == std::string::npos) {
        return {input, std::string()};
    }
    return {input.substr(0, newline), input.substr(newline + 1)};
}

// The text as a C function sees it: up to its first NUL.
inline std::string c_text(const std::string& text)
{
    return std::string(text.c_str());
}

// A read stream over a private copy of `content`, seekable so that rewind
// works. Built on a cookie stream rather than fmemopen, which gives no clean
// end of file for empty content. With `fail_at` below the content's size,
// every read that reaches that offset fails as a broken disk would (EIO);
// a `transient` failure happens once, and the next read goes on from there.
class MemoryStream {
public:
    explicit MemoryStream(const std::string& content, size_t fail_at = std::string::npos, bool transient = false)
        : copy_(content), fail_at_(fail_at), transient_(transient)
    {
        static const cookie_io_functions_t kFunctions = {&MemoryStream::read, nullptr, &MemoryStream::seek,
                                                         nullptr};
        stream_ = fopencookie(this, "r", kFunctions);
        if (stream_ == nullptr) {
            perror("fopencookie");
            abort();
        }
    }
    ~MemoryStream() { fclose(stream_); }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    FILE* get() const { return stream_; }

private:
    static ssize_t read(void* cookie, char* buffer, size_t size)
    {
        auto* self = static_cast<MemoryStream*>(cookie);
        if (self->position_ >= self->fail_at_ && self->position_ < self->copy_.size()) {
            if (self->transient_) {
                self->fail_at_ = std::string::npos;
            }
            errno = EIO;
            return -1;
        }
        size_t left = self->copy_.size() - self->position_;
        if (self->fail_at_ > self->position_ && self->fail_at_ - self->position_ < left) {
            left = self->fail_at_ - self->position_;
        }
        const size_t n = size < left ? size : left;
        memcpy(buffer, self->copy_.data() + self->position_, n);
        self->position_ += n;
        return static_cast<ssize_t>(n);
    }
    static int seek(void* cookie, off64_t* offset, int whence)
    {
        auto* self = static_cast<MemoryStream*>(cookie);
        off64_t base = whence == SEEK_SET ? 0
                       : whence == SEEK_CUR ? static_cast<off64_t>(self->position_)
                                            : static_cast<off64_t>(self->copy_.size());
        const off64_t target = base + *offset;
        if (target < 0 || target > static_cast<off64_t>(self->copy_.size())) {
            return -1;
        }
        self->position_ = static_cast<size_t>(target);
        *offset = target;
        return 0;
    }

    std::string copy_;
    size_t fail_at_;
    bool transient_;
    size_t position_ = 0;
    FILE* stream_ = nullptr;
};

// A write stream into memory; `text()` is what was written so far.
class OutputStream {
public:
    OutputStream() : stream_(open_memstream(&buffer_, &size_))
    {
        if (stream_ == nullptr) {
            perror("open_memstream");
            abort();
        }
    }
    ~OutputStream()
    {
        fclose(stream_);
        free(buffer_);
    }
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
    FILE* get() const { return stream_; }
    std::string text()
    {
        fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* stream_;
};

}  // namespace fuzz
