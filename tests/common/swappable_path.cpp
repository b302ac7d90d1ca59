/*
 * Builds the directories as root, then acts as another user through short shell scripts run in a
 * child, so the kernel itself decides what that user may do. give_parent_to_user has to come
 * before swap_as_user, because renaming an entry needs write access to the directory that holds
 * it.
 */
#include "swappable_path.h"

#include "child_process.h"
#include "file_text.h"
#include "kernel_dir.h"

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

// `script` run by sh as OTHER_USER; whether it ended with status 0.
bool run_as_user(const std::string& script) {
    child_spec launch;
    launch.argv = {"/bin/sh", "-c", script};
    launch.run_as = process_identity{OTHER_USER, OTHER_USER, {}};
    // A child that could not start or ran out of time gives nullopt, which compares unequal to 0
    // and so counts as failure.
    return run_to_end(launch, std::chrono::seconds(10)) == 0;
}

// A single quote closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
} // namespace

swappable_kernel_dir::swappable_kernel_dir(const std::string& dir, std::string_view status)
    : parent_(dir + "/parent"), kernel_(parent_ + "/kernel"), secret_(dir + "/secret") {
    chmod(dir.c_str(), 0755);
    for (const std::string& made : {parent_, secret_})
        fs::create_directory(made);
    chmod(secret_.c_str(), 0700);
    // Built with a path, this temporary owns no directory, so the files outlive it. The parent
    // must exist by now, as mkdir makes one level only.
    KernelDir(kernel_, status);
    replace_file(secret_ + "/" + STATUS_FILE, SECRET_TEXT);
    replace_file(secret_ + "/" + TAG_FILE, "");
}

void swappable_kernel_dir::give_parent_to_user() const {
    chown(parent_.c_str(), OTHER_USER, OTHER_USER);
}

bool swappable_kernel_dir::swap_as_user() const {
    return run_as_user("mv " + quoted(kernel_) + " " + quoted(kernel_ + ".moved") + " && ln -s " +
                       quoted(secret_) + " " + quoted(kernel_));
}

bool swappable_kernel_dir::link_as_user(const std::string& link, const std::string& target) const {
    return run_as_user("rm -f " + quoted(link) + " && ln -s " + quoted(target) + " " +
                       quoted(link));
}
