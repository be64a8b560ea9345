// Syslog helpers. Every line starts with where it was written, either
// "file:line " or "function(line): ".
#pragma once
#include <syslog.h>

#define SYSLOG(prio, fmt, ...) \
    syslog((prio), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define SYSLOG_ERR(fmt, ...) SYSLOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

#define SYSLOG_FN(prio, fmt, ...) \
    syslog((prio), "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
