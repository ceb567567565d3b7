// Active store: the table of newsgroups (name, low, high, count, mode) sorted
// by name, loaded from the active file and saved back to it when changed, and
// the active times file of created groups. Guarded by active_mutex, taken
// after the overview store's lock and before the group index's. Callers:
// article intake (inc_active, filed_active), the overview store (removed
// articles), reader commands, control channel, the synchroniser and the
// search service, linger, start-up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "newsdb/spool.h"

// Longest group name the store hands out through next_group to a buffer of
// GROUPNAME_SIZE bytes (the name and its NUL).
constexpr int GROUPNAME_SIZE = 256;

// Creates active_mutex (newsdir is only logged). 0; -1 when the mutex cannot
// be created.
int init_active(const char *newsdir);
// Destroys active_mutex when there is one.
void exit_active();

// Loads the active file into a new table and swaps it in (a missing file is
// first created with the five default groups). Bad lines are logged and
// dropped; duplicate groups make it rewrite the file and load it again.
// The creation times come from the active times file at times_path (null,
// empty or missing: none), its lines in order, a group of several lines
// keeping its latest. Number of groups in the table; 0 when the file has no
// lines; -1 on failure.
int load_active(const char *path, const char *times_path = nullptr);
// Writes a new active file with the five default groups. 0 or -1.
int new_active(const char *path);
// Writes the table (groups not removed) to a temporary file beside path and
// renames it over path, when the table changed or force is not 0. 0 when
// written or nothing had to be written; -1 when not written or the lock was
// not obtained.
int save_active(const char *path, int force);

// Adds a group, brings back a removed one or changes a group's mode. name is
// lower-cased in place, mode lower-cased; low and high are used only for a
// group new to the table. creator null: "usenet". times_path null or empty:
// no active times line; else the line appended is also the group's creation
// time and creator in the store. -1 invalid name or mode, lock not obtained or no room;
// 0 added or brought back; 1 mode changed; 2 present with that mode.
int add_active(char *name, int32_t low, int32_t high, int mode, const char *creator,
               const char *times_path);
// Marks a group removed (exact name). creator null or empty: "usenet".
// 0 removed; -1 absent, already removed or lock not obtained.
int del_active(const char *name, const char *creator);
// Gives out the group's next article number (above every article its index
// holds). 0 when absent, removed, or the lock was not obtained.
int32_t inc_active(const char *name);

// The article's spool file is in place (filed, arrival in seconds since
// 1970): the group's index (groupindex.h) learns of it, outside the lock, and
// the group's low mark follows. Or the article goes (removed: a cancel, a
// refused article's file): its spool file is removed as how says and the
// index loses it (groupindex_remove: a kill between the two is finished at
// the next open of the group). 0, or -1 when the index could not be told (a
// change while the index is being made joins it when it is done).
int filed_active(const char *name, int32_t number, long arrival);
int removed_active(const char *name, int32_t number, spool_removal how);

// Brings every group's high and low mark in step with its index (after a run
// that ended without saving the active file). The number of groups whose
// marks changed; logged with the time it took.
int sync_active();

// buf holds a group name or "" (size bytes of capacity): replaces it by the
// next group in name order that is not removed and returns buf; null at the
// end, when the given name is not in the table or the lock was not obtained.
// Names that do not fit in size are passed over.
char *next_group(char *buf, size_t size);
// Appends the name, a blank and the mode of the index-th entry (name order,
// removed entries keep their places) to the text in buf (size bytes of
// capacity). 0 appended; 1 the entry is removed; -1 index out of range, no
// room in buf, or lock not obtained.
int get_groupentry(int index, char *buf, size_t size);
// Groups as save_active writes them: the name (at that offset in the names
// of its active_rows, ended by NUL), the high and low numbers and the mode.
struct active_row {
    size_t name;
    int32_t high;
    int32_t low;
    char mode;
};
struct active_rows {
    std::vector<active_row> rows;
    std::string names;
};
// Copies the groups after the name after ("": from the first) in name order
// that are not removed, at most max, into *out (emptied first). The number
// copied, 0 at the end, -1 when the lock was not obtained. A listing resumes
// after the last name copied, so that it holds the lock one chunk at a time.
int copy_active_rows(const char *after, size_t max, active_rows *out);

// Creation times in creation order, as the active times file holds them: the
// group's name and creator (offsets in the text of its times_rows, each ended
// by NUL) and its creation time in seconds since 1970 GMT; with the group's
// high and low marks and mode as they stand now (as in active_row).
struct times_row {
    size_t name;
    size_t creator;
    long time;
    int32_t high;
    int32_t low;
    char mode;
};
struct times_rows {
    std::vector<times_row> rows;
    std::string text;
};
// Looks at the creation times from position from on, at most max of them, and
// copies into *out (emptied first) those of groups that are in the table and
// not removed and were created at or after since (each group once, at its
// latest creation). The position to resume at; from itself at the end; -1
// when the lock was not obtained.
long copy_times_rows(long from, long since, size_t max, times_rows *out);

// The group's mode character; count, low and high (each may be null) get its
// article count, its lowest and its highest article as its index holds them
// (a number given out whose filing failed never shows) and, when the count is
// 0, 0 for low and high. 0 when the group is absent or removed, or the lock or
// the group's index could not be had.
int query_active(const char *name, int32_t *count, int32_t *low, int32_t *high);
// The group's mode character (0 for a removed group); 0 when absent or the
// lock was not obtained.
int test_active(const char *name);

// 1 when name is acceptable as a newsgroup name, else 0.
int valid_newsgroup(const char *name);
// Trace switch (0 off, other on); returns the switch.
int debug_active(int on);
