# file: src/commands.cpp
# fault: MODE takes any word, not only phone and gaming.
s/if (!is_mode_name(mode->text)) return format_reply/if (mode->text[0] == 0) return format_reply/
