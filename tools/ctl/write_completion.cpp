// quelvarkctl-write-completion SHELL TEMPLATE OUTPUT: writes quelvarkctl's completion for SHELL
// (bash, zsh or fish) from its template and the command table; run by the build
// (tools/ctl/CMakeLists.txt).

#include "ctl.h"

#include <exception>
#include <fstream>
#include <iterator>

namespace {
int failed(const std::string& message) {
    fprintf(stderr, "quelvarkctl-write-completion: %s\n", message.c_str());
    return 1;
}
} // namespace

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
    if (!in) return failed(std::string("cannot read ") + argv[2]);
    std::string script_template((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    std::optional<std::string> text;
    try {
        text = completion_script(shell->second, script_template);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    if (!text)
        return failed(argv[2] + (" has no line " + std::string(COMPLETION_DEFINITIONS_LINE)));
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << *text;
    out.close();
    if (out) return 0;
    std::remove(argv[3]);
    return failed(std::string("cannot write ") + argv[3]);
}
