// Setting one key of a key-value file. An existing file is never rewritten
// in place: the new content goes to a temporary file beside it, is forced to
// disk with the old owner and mode, and replaces the old file by rename, so
// a reader or a power cut sees either the old or the new file, never a mix.
//
// It does not fsync the directory after the rename, nor name the replaced
// file aside, as durable_file_replace does for the boot media: the files
// it writes need no more. The message file lives in /tmp, which no restart
// keeps; the first-boot markers live on the data volume, whose journal
// commits the rename after the data it names. A file on a partition without
// a journal whose loss across a cut matters goes through
// durable_file_replace.
#include "lib/bounded_format.h"
#include "lib/error.h"
#include "lib/fopen_no_follow.h"
#include "lib/key_value.h"
#include "lib/raii.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kDefaultFormat = "%s=%s\n";

// The key as it stands in the file, blanks and quotes included, so that the
// rewritten line keeps its layout: the field before the "=" that ends the
// key (leading "=" skipped, or the key would be lost), without the newline
// of a line that has no "=" at all.
char* key_text_of(const char* line)
{
    const char* start = line + strspn(line, "=");
    size_t length = strcspn(start, "=");
    if (start[length] == '\0' && length > 0 && start[length - 1] == '\n') {
        --length;
    }
    return strndup(start, length);
}

bool write_entry(FILE* out, const char* format, const char* key, const char* value)
{
    return fprintf(out, format, key, value) >= 0;
}

// A file that did not exist is written in place; there is nothing to protect.
// It is made under its name only if nobody took the name since it was found
// missing (O_EXCL): what another user put there meanwhile is never written.
int create_with_entry(const char* path, const char* key, const char* value, const char* format)
{
    FILE* out = fopen_no_follow(path, O_WRONLY | O_CREAT | O_EXCL, "w");
    if (out == nullptr) {
        ERROR_SET(ERROR_OPEN_FAILED);
        return -1;
    }
    if (!write_entry(out, format, key, value) || fflush(out) != 0 || fsync(fileno(out)) != 0) {
        ERROR_SET(ERROR_WRITE_FAILED);
        fclose(out);
        return -1;
    }
    if (fclose(out) != 0) {
        ERROR_SET(ERROR_WRITE_FAILED);
        return -1;
    }
    return 1;
}

// Forces the new content to disk and gives it the old file's owner, group
// and permission bits (set-id and sticky included; chown first, because it
// clears the set-id bits).
bool finish_temporary(FILE* out, const struct stat& old)
{
    const int fd = fileno(out);
    return fflush(out) == 0 && fsync(fd) == 0 && fchown(fd, old.st_uid, old.st_gid) == 0 &&
           fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace

int key_value_stream_rewrite(FILE* in, FILE* out, const char* key, const char* value, const char* format)
{
    if (in == nullptr || out == nullptr || key == nullptr || value == nullptr) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }
    if (format == nullptr) {
        format = kDefaultFormat;
    }

    char* line = nullptr;
    size_t capacity = 0;
    scope_guard release_line([&line] { free(line); });

    bool replaced = false;
    char last_char = '\n';  // an empty file needs no line end before the entry
    ssize_t length;
    while ((length = getline(&line, &capacity, in)) > 0) {
        last_char = line[length - 1];
        unique_malloc<char> probe(strdup(line));
        if (!probe) {
            ERROR_SET(ERROR_OUT_OF_MEMORY);
            return -1;
        }
        if (!file_line_key_match(probe.get(), key)) {
            if (fwrite(line, 1, static_cast<size_t>(length), out) != static_cast<size_t>(length)) {
                ERROR_SET(ERROR_WRITE_FAILED);
                return -1;
            }
            continue;
        }
        if (replaced) {
            continue;  // a later duplicate of the key goes
        }
        replaced = true;
        unique_malloc<char> key_text(key_text_of(line));
        if (!key_text) {
            ERROR_SET(ERROR_OUT_OF_MEMORY);
            return -1;
        }
        if (!write_entry(out, format, key_text.get(), value)) {
            ERROR_SET(ERROR_WRITE_FAILED);
            return -1;
        }
    }
    if (!feof(in)) {
        // Copying only part of the old file would lose the rest.
        ERROR_SET(ERROR_WRITE_FAILED);
        return -1;
    }
    if (!replaced) {
        if ((last_char != '\n' && fputc('\n', out) == EOF) || !write_entry(out, format, key, value)) {
            ERROR_SET(ERROR_WRITE_FAILED);
            return -1;
        }
    }
    return 0;
}

int file_set_key_value(const char* path, const char* key, const char* value, const char* format)
{
    if (format == nullptr) {
        format = kDefaultFormat;
    }
    if (key == nullptr || path == nullptr || value == nullptr) {
        ERROR_SET(ERROR_BAD_PARAMETER);
        return -1;
    }

    unique_file in(fopen_no_follow(path, O_RDONLY, "r"));
    if (!in) {
        // Only a file that does not exist is created: an existing file that
        // cannot be read must not be emptied and replaced by one line.
        if (errno != ENOENT) {
            ERROR_SET(ERROR_OPEN_FAILED);
            return -1;
        }
        return create_with_entry(path, key, value, format);
    }
    struct stat old {};
    if (fstat(fileno(in.get()), &old) != 0) {
        ERROR_SET(ERROR_STAT_FAILED);
        return -1;
    }
    // Only a regular file with no other name is rewritten: the rewrite
    // would copy whatever another user linked there (a file of root's,
    // through a hard link) into a new file at the name.
    if (!is_lone_regular_file(old)) {
        ERROR_SET(ERROR_OPEN_FAILED);
        return -1;
    }

    char temp_path[4096];
    if (!bounded_format(temp_path, "%s.XXXXXX", path)) {
        ERROR_SET(ERROR_OPEN_FAILED);  // a cut name could land anywhere
        return -1;
    }
    unique_fd temp_fd(mkostemp(temp_path, O_CLOEXEC));
    if (!temp_fd) {
        ERROR_SET(ERROR_OPEN_FAILED);
        return -1;
    }
    scope_guard remove_temporary([&temp_path] { unlink(temp_path); });
    unique_file out(fdopen(temp_fd.get(), "w"));
    if (!out) {
        ERROR_SET(ERROR_OPEN_FAILED);
        return -1;
    }
    temp_fd.release();  // owned by the stream now

    if (key_value_stream_rewrite(in.get(), out.get(), key, value, format) != 0) {
        return -1;
    }
    if (!finish_temporary(out.get(), old)) {
        ERROR_SET(ERROR_WRITE_FAILED);
        return -1;
    }
    if (fclose(out.release()) != 0) {
        ERROR_SET(ERROR_WRITE_FAILED);
        return -1;
    }
    if (rename(temp_path, path) != 0) {
        ERROR_SET(ERROR_RENAME_FAILED);
        return -1;
    }
    remove_temporary.dismiss();
    return 1;
}
