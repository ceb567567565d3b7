// Text files and settings: the whole-file loader, the line loader shared by
// every configuration file and the active file, and the key-table reader that
// fills the text fields of the configuration record from the environment.
// No shared state: callable from any thread; read_conf runs once at start-up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Lines of a loaded file: count + 1 pointers, the last one NULL. Element 0 is
// the text block itself; free element 0, then the array (or free_textfile).
typedef char **string_list;

// Loads the whole file, holding a shared lock while reading (retried 10 times
// 1 s apart while a writer holds it). The block holds the bytes as stored, then
// "\n" and NUL. NULL after logging "Error %u opening %s" and the like. The
// caller frees the block with free().
char *load_file(const char *path);
// The same into text, which it replaces (its size counts the "\n"): 0, or -1
// after the same lines (memory that could not be had is logged as a read).
int load_file(const char *path, std::string *text);

// Loads a configuration-style file and cuts it into clean lines (comments,
// joins, blanks and CR removed). Returns the count (>= 1) and stores the list;
// 0 when the file holds no line (nothing allocated, *list untouched); -1 when
// load_file failed. where, when given, gets for each line the number (from 1)
// of the file line on which it begins, for messages that name the place.
int load_textfile(const char *path, string_list *list, std::vector<int> *where = nullptr);

// Frees a list that load_textfile returned (NULL allowed).
void free_textfile(string_list list);

// Kinds of a key row: what the field gets when its variable is not set.
constexpr int32_t CONF_EMPTY = 0;        // left empty
constexpr int32_t CONF_WORKFILE = 1;     // work directory "/" default
constexpr int32_t CONF_TEXT = 2;         // the default text itself
constexpr int32_t CONF_WORKFILE_IF = 3;  // as 1, kept only if the path exists
constexpr int32_t CONF_ENVVAR = 4;       // value of the variable the default names

// One row of the key table; the table ends with a row whose dest is NULL.
// Row 0 is the work-directory row (its kind and default are not used).
// size is the width of the field at dest, NUL included.
struct config_entry {
    char *dest;
    size_t size;
    const char *var;
    const char *deflt;
    int32_t kind;
};

// Fills every row's field from the environment. A variable set to exactly
// "NONE" empties its field (not for row 0). A value or composed path that does
// not fit its field is refused with a log line and leaves the field empty.
void read_conf(config_entry *table);
