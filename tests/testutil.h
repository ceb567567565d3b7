// Small helpers shared by the unit tests: a fresh temporary directory per
// test, and whole-file writes and reads for fixtures.
#pragma once
#include <string>

// Creates a new empty directory under $TMPDIR (or /tmp) and returns its path.
std::string make_tempdir();
// Removes a directory tree made by make_tempdir.
void remove_tree(const std::string &path);
// Writes text to path, creating missing directories; throws on failure.
void write_file(const std::string &path, const std::string &text);
// Reads a whole file; returns "" when it cannot be read.
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// A directory that lives as long as the object.
struct TempDir {
    std::string path;
    TempDir() : path(make_tempdir()) {}
    ~TempDir() { remove_tree(path); }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};
