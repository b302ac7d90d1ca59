# file: src/config.cpp
# fault: The socket option prefix lacks its '=', so --sock=PATH binds the path "=PATH" and --sockX is taken as an option.
s/^constexpr std::string_view SOCK_OPTION = "--sock=";$/constexpr std::string_view SOCK_OPTION = "--sock";/
