#pragma once

#include <string_view>

// The commands that do a client's work. Each reads its argument text (the rest of the request
// line after the command word and its blank), writes exactly one reply to `fd` and returns.
// TAG, UNTAG and MODE always try the kernel first; when the write fails the action is queued
// for replay and the client told "OK queued (split-brain)".

void handle_tag(int fd, std::string_view args);   // "<pid> <agent name or number>"
void handle_untag(int fd, std::string_view args); // "<pid>"
void handle_mode(int fd, std::string_view args);  // "phone" or "gaming"
void handle_status(int fd);                       // the kernel's status text, between OK and END
