// Reading one line of a child's output: a read interrupted by a signal is
// retried, and the caller's errno is left as it was.
#include "lib/error.h"
#include "lib/proc.h"

#include <cerrno>

char* proc_fgets(char* buffer, int size, FILE* stream)
{
    const int saved_errno = errno;
    char* result = nullptr;
    if (size <= 0 || buffer == nullptr || stream == nullptr) {
        ERROR_SET(ERROR_BAD_PARAMETER);
    } else {
        for (int attempt = 0; attempt < 3; ++attempt) {
            errno = 0;
            result = fgets(buffer, size, stream);
            if (result != nullptr || errno != EINTR) {
                break;
            }
        }
    }
    errno = saved_errno;
    return result;
}
