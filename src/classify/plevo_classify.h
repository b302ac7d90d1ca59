#ifndef QUELVARK_PLEVO_CLASSIFY_H
#define QUELVARK_PLEVO_CLASSIFY_H

/* Suggests a kernel agent and a system mode for a process from its name, by a fixed table of
 * substring rules tried in order; the first rule whose pattern occurs in the name (byte for
 * byte, case-sensitive) wins.
 *
 *   "steam"  -> brood-00, gaming     "dialer" -> mira, phone     "camera" -> paintr, phone
 *   "game"   -> brood-00, gaming     "mms"    -> mira, phone
 *
 * On a match stores the rule's agent name and mode name (constant strings that live as long
 * as the process; the same pointers on every call) and returns 0. Returns -1 and leaves both
 * outputs untouched when no rule matches, or when any argument is null. Keeps no state: safe
 * to call from any number of threads. */

#ifdef __cplusplus
extern "C" {
#endif

int plevo_classify(const char* process_name, const char** agent_name, const char** mode_name);

#ifdef __cplusplus
}
#endif

#endif
