#include "target_program.h"

#include "target_emulator.h" // generated: TARGET_EMULATOR_WORDS

namespace {
const std::vector<std::string>& emulator() {
    static const std::vector<std::string> words{TARGET_EMULATOR_WORDS};
    return words;
}
} // namespace

std::vector<std::string> target_command(const std::string& program) {
    std::vector<std::string> command = emulator();
    command.push_back(program);
    return command;
}

bool target_is_emulated() {
    return !emulator().empty();
}
