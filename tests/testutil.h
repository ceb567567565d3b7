// Small helpers shared by the unit tests: a fresh temporary directory per
// test, whole-file writes and reads for fixtures, and a capture of the log.
#pragma once
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

// Creates a new empty directory under $TMPDIR (or /tmp) and returns its path.
std::string make_tempdir();
// Removes a directory tree made by make_tempdir.
void remove_tree(const std::string &path);
// Writes text to path, creating missing directories; throws on failure.
void write_file(const std::string &path, const std::string &text);
// Reads a whole file; returns "" when it cannot be read.
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// A read stream over a copy of text (a nameless file); the caller closes it.
FILE *stream_of(const std::string &text);

// A directory that lives as long as the object.
struct TempDir {
    std::string path;
    TempDir() : path(make_tempdir()) {}
    ~TempDir() { remove_tree(path); }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// The log records made while a LogCapture lives, from any thread; one
// capture at a time. Creating one clears what an earlier one kept.
using log_record = std::pair<int, std::string>;   // level, text
struct LogCapture {
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    void clear();
    std::vector<log_record> records() const;   // copies, in order
    std::vector<std::string> texts() const;
    // Records whose text contains part (only those at level, when level >= 0).
    int count(const std::string &part, int level = -1) const;
    // A record of exactly this text (at level, when level >= 0).
    bool has(const std::string &text, int level = -1) const;
    bool has_prefix(const std::string &prefix) const;   // a record that begins with it
    // The texts of the LOG_ERR records (and worse), joined by "|".
    std::string errors() const;
};
