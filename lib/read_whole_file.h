// Reading a whole regular file into memory: the boot media code compares
// and checks files it must be able to read to their end.
#pragma once
#include <string>

// The whole content of the regular file at `path`, opened without following
// a link at the name and without waiting on a FIFO. false when it cannot be
// opened, is no regular file, or cannot be read to its end.
bool read_whole_file(const char* path, std::string* content);
