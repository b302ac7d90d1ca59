#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {
std::string made_dir;

void remove_scratch_dir() {
    std::error_code ignored;
    fs::remove_all(made_dir, ignored);
}
} // namespace

const std::string& scratch_dir() {
    if (made_dir.empty()) {
        char tmpl[] = "/tmp/quelvark-fuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        made_dir = tmpl;
        atexit(remove_scratch_dir);
    }
    return made_dir;
}

void write_file(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        abort();
    }
}

void make_symlink(const std::string& path, const char* target) {
    std::error_code ignored;
    fs::remove(path, ignored);
    fs::create_symlink(target, path);
}
