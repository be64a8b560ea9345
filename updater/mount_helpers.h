// Running shell command lines, and mounting the volumes and the system
// partition the update works on.
#pragma once

#define TMP_ROOT_PATH "/tmpRoot"

int UPDTExecute(const char* command);
int UPDTUmount(const char* mount_point);
int UPDTMountVolume(const char* device, const char* mount_point, bool ubifs);
int UPDTMountRootPartition(const char* device);
