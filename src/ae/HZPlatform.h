// The plug-in's diagnostic log: one text file in the user's log folder
// ($HOME/Library/Logs/Hazeloom.log; on Linux the per-user state folder,
// $XDG_STATE_HOME or $HOME/.local/state, under hazeloom/), else /tmp/Hazeloom.log.
#pragma once

#include <cstdint>

namespace hzae {

// Appends "<local time> Hazeloom 1.1.0: <message>\n". The message is printf-style
// and has no line feed of its own. A log grown past 1 MiB is emptied first.
// A symbolic link (or a file of another user, or with several names) in the
// log's place is not written; a new log is readable by the user alone.
// Safe from any thread (whole lines never interleave within the process); every
// file error is silent.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The memory a render may use: the machine's physical memory, or less where
// the process is limited (its address space or data size, its cgroup).
uint64_t memoryForRenders();

}  // namespace hzae
