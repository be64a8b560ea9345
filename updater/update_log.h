// The short, time-stamped history of updates in /var/log/vexaupdate.log.
#pragma once

#define UPDATE_LOG_PATH "/var/log/vexaupdate.log"
#define UPDATE_LOG_LIMIT 10000

void UPDTLogTrim();
void UPDTLogAppend(const char* text);
