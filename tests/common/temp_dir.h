#pragma once

// A temporary directory that a test owns: made fresh, removed with everything in it when the
// object goes.

#include <string>
#include <string_view>

// A mkdtemp or mkstemp template, "DIR/PREFIX.XXXXXX", for a test's scratch directory or file.
// DIR is $TMPDIR when set, else /tmp: a run that may stop tests half-way (make mutate) gives
// them a directory of its own, and empties it after, since a test stopped so removes nothing.
std::string scratch_template(std::string_view prefix);

// The files of a directory, by name.
class directory_files {
  public:
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;

    // Replaces the file `name` with one holding `content` (a new inode, never the old one
    // truncated, so a descriptor still open on the old file sees none of it).
    void put(std::string_view name, std::string_view content) const;
    // The bytes of `name`; empty when it cannot be read.
    std::string get(std::string_view name) const;
    void remove(std::string_view name) const;

  protected:
    std::string path_;
};

class TempDir : public directory_files {
  public:
    // A new directory under the scratch directory whose name begins with `prefix`.
    explicit TempDir(std::string_view prefix = "quelvark");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
};
