// The update log: a short history of update runs that survives reboots.
#include "updater/update_log.h"

#include "lib/bounded_format.h"
#include "lib/error.h"
#include "lib/raii.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

void UPDTLogTrim()
{
    // Tested once, before the run's first line: a run never removes its own
    // lines, the file only shrinks at the start of the next one.
    struct stat st {};
    if (stat(UPDATE_LOG_PATH, &st) != 0) {
        return;
    }
    if (st.st_size > UPDATE_LOG_LIMIT) {
        file_truncate(UPDATE_LOG_PATH);
    }
}

void UPDTLogAppend(const char* text)
{
    if (text == nullptr) {
        return;
    }
    // Local time, as the user reads it on the appliance. When it cannot be
    // had, the line still goes out, starting with the tab.
    char stamp[64] = {};
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) {
        if (strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local) == 0) {
            stamp[0] = '\0';
        }
    }
    // Sized from the stamp actually made, so that the caller's text is
    // never cut, whatever the year.
    size_t size = strlen(stamp) + 1 + strlen(text) + 1;
    unique_malloc<char> line(static_cast<char*>(malloc(size)));
    if (!line) {
        return;
    }
    bounded_format_n(line.get(), size, "%s\t%s", stamp, text);
    // error_log_set adds the newline and syncs: the line is on disk before
    // the update goes on. A lost line is not the update's failure.
    (void)error_log_set(UPDATE_LOG_PATH, line.get());
}
