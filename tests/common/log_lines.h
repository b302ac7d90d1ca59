#pragma once

// The daemon's log as the tests read it: each line "[HH:MM:SS] quelvarkd: MESSAGE" and an LF.
// Pure parsing, free of GoogleTest (the soak driver uses it); log_lines_gtest.h adds the check
// that every line has that form.

#include "log_events.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One line of a captured log.
struct captured_line {
    std::string text;     // as written, without its LF
    bool ended = false;   // an LF followed it
    bool stamped = false; // it began "[HH:MM:SS] quelvarkd: "
    std::string message;  // after that prefix; the whole text when not stamped
};

// MESSAGE of "[HH:MM:SS] quelvarkd: MESSAGE" (two digits each); nullopt for any other line.
std::optional<std::string_view> stamped_message(std::string_view line);

// The lines of `captured`, split at each LF; bytes after the last LF make a last line.
std::vector<captured_line> parse_log(std::string_view captured);

// The message of each line of `captured`; a line without the prefix (a perror line, a
// sanitizer's report) stays whole.
std::vector<std::string> log_messages(std::string_view captured);

// How many lines of `log` contain `needle`: for lines that are not the daemon's events (a
// perror line, the simulator's log).
int count_lines(std::string_view log, std::string_view needle);

// The daemon's events by name (src/log_events.h): a test expects or finds a line through the
// event's format and its fields, never through a copy of its wording.

// The message the daemon logs for the event `format` with these values.
std::string event_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The fields of `message` when it is a line of the event `format`: one text per conversion
// (%d, %u, %zu, %s, %.*s), in order; nullopt when it is not that event. A text field takes as
// much as still lets the rest of the line match.
std::optional<std::vector<std::string>> event_fields(std::string_view message,
                                                     std::string_view format);

// The messages of the events the tests expect most, for an action text ("TAG 812 mira") or a
// count.
std::string queued_event(size_t pending, const std::string& action);
std::string replayed_event(const std::string& action);
std::string superseded_event(const std::string& action);
std::string stale_event(const std::string& action);
std::string dropped_refused_event(const std::string& action);
std::string shutting_down_event(size_t pending);
// The line that follows each line of an action done (TAGGED, UNTAGGED, MODE_SET).
std::string asked_by_event(unsigned uid, int pid);

// Whether `message` is a line of the event `format`.
bool is_event(std::string_view message, std::string_view format);

// How many messages of `captured` are lines of the event `format`.
int count_events(std::string_view captured, std::string_view format);

// Whether `message` is a line of any of the events `formats`.
bool is_any_event(std::string_view message, std::span<const char* const> formats);

// How many messages of `captured` are lines of any of the events `formats`.
int count_events(std::string_view captured, std::span<const char* const> formats);

// The fields of each message of `captured` that is a line of the event `format`, in order.
std::vector<std::vector<std::string>> events_in(std::string_view captured, std::string_view format);

// How many messages of `captured` are exactly `message` (an event_text).
int count_messages(std::string_view captured, std::string_view message);
