/*
 * Reads through stream-buffer iterators, so a failed open simply yields no characters.
 */
#include "file_text.h"

#include <fstream>
#include <iterator>

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
