// The progress file and the message file that the appliance's user
// interface polls while an update runs.
#pragma once

#define UPDATE_PROGRESS_PATH "/tmp/update.progress"
#define UPDATE_MESSAGE_PATH "/tmp/update.message"
#define UPDATE_MESSAGE_KEY "extramsg"
#define UPDATE_MESSAGE_FORMAT "%s=\"%s\"\n"

// Writes `text` over the start of the file under an exclusive flock.
// 0 written, -1 cannot open/create, -2 lock refused, -3 write failed.
int UPDTStatusFileWrite(const char* path, const char* text, bool wait);
// Writes the record "%c:%d:      " (percentage capped at 100).
int UPDTProgressSet(char stage, int percentage);
// Sets the user sentence ("extramsg") of the message file, replacing the
// earlier one. 0 set, -1 not set (the error record tells why).
int UPDTMessageSet(const char* text);
