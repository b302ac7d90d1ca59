/*
 * Handles whole files as raw bytes and reports no failure to the caller; a replacement unlinks the
 * old name first, so the stream creates a fresh file.
 */
#include "file_text.h"

#include <filesystem>
#include <fstream>
#include <iterator>

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replace_file(const std::string& path, std::string_view content) {
    remove_file(path);
    std::ofstream(path, std::ios::binary) << content;
}

void remove_file(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}
