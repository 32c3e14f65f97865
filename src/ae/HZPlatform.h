// The plug-in's diagnostic log: one text file in the user's log folder
// ($HOME/Library/Logs/Hazeloom.log, else /tmp/Hazeloom.log).
#pragma once

namespace hzae {

// Appends "<local time> Hazeloom 1.1.0: <message>\n". The message is printf-style
// and has no line feed of its own. A log grown past 1 MiB is emptied first.
// Safe from any thread (whole lines never interleave within the process); every
// file error is silent.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hzae
