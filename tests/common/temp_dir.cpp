/*
 * Makes, fills and removes test directories: TempDir's constructor sets path_, from which the file
 * operations build their paths.
 */
#include "temp_dir.h"

#include "file_text.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

std::string scratch_template(std::string_view prefix) {
    const char* dir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset, else the template would start at the root directory.
    return std::string(dir && *dir ? dir : "/tmp") + "/" + std::string(prefix) + ".XXXXXX";
}

TempDir::TempDir(std::string_view prefix) {
    std::string name = scratch_template(prefix);
    // mkdtemp writes over the X's in place, so name then holds the real path.
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp " + name);
    path_ = name;
}

TempDir::~TempDir() {
    // Taking an error code keeps remove_all from throwing filesystem errors out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string directory_files::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

void directory_files::put(std::string_view name, std::string_view content) const {
    replace_file(file(name), content);
}

std::string directory_files::get(std::string_view name) const {
    return read_file(file(name));
}

void directory_files::remove(std::string_view name) const {
    remove_file(file(name));
}
