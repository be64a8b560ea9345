// Syslog helpers. Every line starts with where it was written, either
// "file:line " or "function(line): ".
#pragma once
#include <syslog.h>

#define SYSLOG(prio, fmt, ...) \
    syslog((prio), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define SYSLOG_ERR(fmt, ...) SYSLOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

#define SYSLOG_FN(prio, fmt, ...) \
    syslog((prio), "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The "file:line " form with a fixed source name, for messages that other
// tools of the appliance know under the name of the updater's main source.
#define SYSLOG_AS(prio, file, fmt, ...) \
    syslog((prio), "%s:%d " fmt, (file), __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define SYSLOG_UPDATER(fmt, ...) SYSLOG_AS(LOG_ERR, "updater.c", fmt __VA_OPT__(, ) __VA_ARGS__)
