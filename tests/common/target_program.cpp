/*
 * Builds the command lines and child settings with which tests start a built program. The words
 * compiled in from TARGET_EMULATOR_WORDS go ahead of the program's path; when there are none, the
 * path alone is the command. quelvarkd_launch puts its prefix and arguments around that command
 * and returns the result for the caller to start.
 */
#include "target_program.h"

#include "target_emulator.h" // generated: TARGET_EMULATOR_WORDS

#include <filesystem>

namespace {
const std::vector<std::string>& emulator() {
    static const std::vector<std::string> words{TARGET_EMULATOR_WORDS};
    return words;
}
} // namespace

std::vector<std::string> target_command(const std::string& program) {
    // A copy, because emulator() returns the one list that later calls share.
    std::vector<std::string> command = emulator();
    command.push_back(program);
    return command;
}

std::string copy_for_other_users(const std::string& program, const std::string& dir) {
    namespace fs = std::filesystem;
    // Only the file name is kept: "/build/quelvarkd" with dir "/tmp/q" gives "/tmp/q/quelvarkd".
    const std::string copy = dir + "/" + fs::path(program).filename().string();
    // Made once per directory: a copy that runs cannot be written over.
    if (!fs::copy_file(program, copy, fs::copy_options::skip_existing)) return copy;
    // Replaces the mode with 0755 whatever the umask or the source file's mode.
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy;
}

child_spec quelvarkd_launch(const std::string& program, const std::vector<std::string>& args,
                            const std::string& log_path, const std::vector<std::string>& env,
                            const std::vector<std::string>& prefix) {
    child_spec launch;
    launch.argv = prefix;
    // A launcher runs the words after it, so the emulator and program must follow prefix and
    // precede args.
    for (const std::string& word : target_command(program))
        launch.argv.push_back(word);
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = environment_without(
        {"QUELVARK_PROC", "QUELVARK_SOCK", "RUNTIME_DIRECTORY", "NOTIFY_SOCKET", "WATCHDOG_USEC",
         "WATCHDOG_PID", "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "ANDROID_SOCKET_quelvark"},
        env);
    launch.err = to_file(log_path);
    return launch;
}

bool target_is_emulated() {
    return !emulator().empty();
}
