// Directory cache: per group a persistent index of its article files, the file
// ".index" beside the group's ".overview" under the overview root: one entry
// per article number (present, arrival time, where its overview line lies) and
// a header with the count, the lowest and the highest article. Filing and
// removal keep it exact, so no query lists a directory; a group whose index is
// missing or damaged is listed once, outside every lock that intake takes, and
// its index made again. The open groups are kept in a table under its own
// lock, held for no file access (the last lock in the order client table,
// overview, active store, directory cache), each group with its own lock for
// its files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Opens the table (budget: bytes of open groups kept, which also bounds the
// file descriptors they hold). Group indexes lie under overroot (NULL: the
// news directory), article files in the spool (newsdb/spool.h). 0; -1 when
// the mutex cannot be created.
int init_dircache(const char *overroot, long long budget);
// Closes every group and destroys the mutex; nothing when not initialised.
void exit_dircache();
// Closes the groups that no call is using (their indexes are always up to
// date on disk). Nothing when not initialised or when the lock is not obtained.
void flush_dircache();

// Number of articles of the group (0 for a group without articles); when
// above 0, *numbers receives a malloc'd ascending copy that the caller
// releases with free(); with 0 *numbers is not written. -1 when the group's
// index could not be had (lock not obtained, out of memory).
int query_groupdir(const char *group, int32_t **numbers);
// Number of articles of the group; when above 0 the smallest and largest
// number go through first and last (each may be null). -1 as above.
int query_groupinfo(const char *group, int32_t *first, int32_t *last);
// Largest article number below n (for n <= 0 the group's largest); 0 when
// there is none or the index could not be had.
int32_t query_prevart(const char *group, int32_t n);
// Smallest article number above n; 0 when there is none or the index could
// not be had.
int32_t query_nextart(const char *group, int32_t n);

// The article's file is in place (filed, arrival in seconds since 1970), or
// gone (removed): the group's index gains or loses it (either is a no-op when
// it already holds it, or does not). The group's count after the change, with
// its smallest and largest number through first and last (each may be null)
// when above 0; -1 when the index could not be had or is being made (the
// change then joins it when it is done).
int filed_groupdir(const char *group, int32_t number, long arrival, int32_t *first,
                   int32_t *last);
int removed_groupdir(const char *group, int32_t number, int32_t *first, int32_t *last);

// Compares the group's directory with its index and makes the index follow
// it (files added or removed from outside the server), without a lock while
// the directory is listed. The number of entries changed; -1 when the index
// could not be had or the listing failed.
int verify_groupdir(const char *group);

// The highest article file of the group above number from, found by looking
// at the numbers that follow it until 16 in a row have no file: a file that a
// killed process wrote but never entered in the index (its article never
// accepted) keeps its number. from when there is none.
int32_t highest_file_above(const char *group, int32_t from);

// Where the overview line of an article lies in its group's ".overview": the
// line "number TAB overview line" of len bytes (without its line feed) at
// byte off; len 0 when the article has none recorded.
struct group_line {
    int32_t number;
    uint32_t arrival;     // seconds since 1970; 0 unknown
    uint32_t len;
    uint64_t off;
};
// The number at the start of such a line (len bytes at p) into *number, and
// the length of "number TAB"; 0 when the text does not begin so.
size_t overview_line_number(const char *p, size_t len, int32_t *number);

// A group held open for a few calls in a row (the overview store's range
// reads): NULL when its index could not be had. Every open_group is matched by
// one close_group; the group stays in the table meanwhile.
struct group_handle;
group_handle *open_group(const char *group);
void close_group(group_handle *g);

// The present articles from first to last, at most most of them, into *out
// (emptied first), ascending; *next gets the first present article left for
// another call, 0 when none. The number of entries; -1 as above.
int group_lines(group_handle *g, long first, long last, int most, std::vector<group_line> *out,
                int32_t *next);
int query_grouplines(const char *group, long first, long last, int most,
                     std::vector<group_line> *out, int32_t *next);
// Records where the lines of present articles lie (entries for articles that
// are gone are passed over). 0, or -1 on a failure (logged).
int set_group_lines(group_handle *g, const group_line *lines, size_t n);
// The present articles that arrived at or after since, ascending, into *out
// (emptied first): the group's newest entries are read back from its highest
// number, so the cost follows the articles since then. Articles whose arrival
// is only known from their file's time (an index made from a listing) are
// taken when within an hour of since, for the caller to check. 0, or -1.
int query_groupsince(const char *group, long since, std::vector<int32_t> *out);

// The group's ".overview", opened for reading and writing and kept open with
// the group: its descriptor, -1 when it cannot be opened (create: made when
// missing; errno set). Appends to it are the overview store's, under
// lock_group_appends; reads need no lock.
int group_overview_fd(group_handle *g, bool create);
void lock_group_appends(group_handle *g);
void unlock_group_appends(group_handle *g);

// Trace switch (0 off, other on); returns the switch.
int debug_dircache(int on);
