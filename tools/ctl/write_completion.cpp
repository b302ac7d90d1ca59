// quelvarkctl-write-completion SHELL TEMPLATE OUTPUT: writes quelvarkctl's completion for SHELL
// (bash, zsh or fish) from its template and the command table; run by the build
// (tools/ctl/CMakeLists.txt).

#include "ctl.h"

#include <exception>
#include <fstream>
#include <iterator>

int main(int argc, char** argv) {
    constexpr std::pair<std::string_view, completion_shell> SHELLS[] = {
        {"bash", completion_shell::bash},
        {"zsh", completion_shell::zsh},
        {"fish", completion_shell::fish}};
    const auto* shell = argc == 4 ? std::find_if(std::begin(SHELLS), std::end(SHELLS),
                                                 [&](auto& s) { return s.first == argv[1]; })
                                  : std::end(SHELLS);
    if (shell == std::end(SHELLS)) {
        fprintf(stderr, "usage: quelvarkctl-write-completion bash|zsh|fish TEMPLATE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        fprintf(stderr, "quelvarkctl-write-completion: cannot read %s\n", argv[2]);
        return 1;
    }
    std::string script_template((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    std::optional<std::string> text;
    try {
        text = completion_script(shell->second, script_template);
    } catch (const std::exception& e) {
        fprintf(stderr, "quelvarkctl-write-completion: %s\n", e.what());
        return 1;
    }
    if (!text) {
        fprintf(stderr, "quelvarkctl-write-completion: %s has no line %.*s\n", argv[2],
                static_cast<int>(COMPLETION_DEFINITIONS_LINE.size()),
                COMPLETION_DEFINITIONS_LINE.data());
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << *text;
    out.close();
    if (!out) {
        fprintf(stderr, "quelvarkctl-write-completion: cannot write %s\n", argv[3]);
        std::remove(argv[3]);
        return 1;
    }
    return 0;
}
