// quelvarkctl-write-completion TEMPLATE OUTPUT: writes quelvarkctl's bash completion from its
// template and the command table; run by the build (tools/ctl/CMakeLists.txt).

#include "ctl.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: quelvarkctl-write-completion TEMPLATE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "quelvarkctl-write-completion: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string script_template((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    std::optional<std::string> script;
    try {
        script = completion_script(script_template);
    } catch (const std::exception& e) {
        fprintf(stderr, "quelvarkctl-write-completion: %s\n", e.what());
        return 1;
    }
    if (!script) {
        fprintf(stderr, "quelvarkctl-write-completion: %s has no line %.*s\n", argv[1],
                static_cast<int>(COMPLETION_DEFINITIONS_LINE.size()),
                COMPLETION_DEFINITIONS_LINE.data());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << *script;
    out.close();
    if (!out) {
        fprintf(stderr, "quelvarkctl-write-completion: cannot write %s\n", argv[2]);
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
