#pragma once

// The daemon's log: one line per event on standard error,
// "[HH:MM:SS] quelvarkd: <message>\n" in local time. There are no levels and no log file.
// Each line leaves in a single write, so it is never held in a buffer or split by another.
// A message too long for the line buffer is cut; the line end is always written.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
