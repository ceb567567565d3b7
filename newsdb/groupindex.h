// Group index: per group a persistent index of its article files, the file
// ".index" beside the group's ".overview" under the overview root (its format
// and change protocol: groupfile.h): one entry per article number (present,
// arrival time, where its overview line lies) and a header with the count,
// the lowest and the highest article. Filing and removal keep it exact, so no
// query lists a directory; a group whose index is missing or damaged is listed
// once (grouplisting.h), outside every lock that intake takes, and its index
// made again. The open groups are kept in a table under its own lock, held for
// no file access (the last lock in the order client table, overview, active
// store, group index), each group with its own lock for its index.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "newsdb/groupfile.h"
#include "newsdb/spool.h"

// Opens the table (budget: bytes of open groups kept, which also bounds the
// file descriptors they hold). Group indexes lie under overroot (NULL: the
// news directory), article files in the spool (newsdb/spool.h). 0; -1 when
// the table cannot be made.
int init_groupindex(const char *overroot, long long budget);
// Closes every group; nothing when not initialised.
void exit_groupindex();
// After an unclean stop, until exit_groupindex: the first open of each group
// compares its entries with one listing of its directory, outside every
// lock, and drops those whose file is gone (logged with their count), so that
// no entry a kill left without its file is listed. Later opens in the run
// check nothing.
void groupindex_check_files();
// Closes the groups that no call is using (their indexes are always up to
// date on disk). Nothing when not initialised.
void flush_groupindex();
// Trace switch (0 off, other on); returns the switch.
int debug_groupindex(int on);
// How many groups the table keeps open at most (the overview store keeps as
// many ".overview" files open).
size_t groupindex_open_limit();
// The directory of the group's index and overview files under the overview
// root into dest (PATH_SIZE bytes): dest, or NULL when the name is refused.
char *groupindex_dir(char *dest, const char *group);

// Number of articles of the group (0 for a group without articles); when
// above 0, *numbers receives a malloc'd ascending copy that the caller
// releases with free(); with 0 *numbers is not written. -1 when the group's
// index could not be had (table not open, out of memory).
int groupindex_numbers(const char *group, int32_t **numbers);
// Number of articles of the group; when above 0 the smallest and largest
// number go through first and last (each may be null). top (may be null)
// gets the highest article the group's index ever held, whatever was
// removed since (0 none): a number given out must lie above it. -1 as above.
int groupindex_info(const char *group, int32_t *first, int32_t *last, int32_t *top = nullptr);
// Largest article number below n (for n <= 0 the group's largest); 0 when
// there is none or the index could not be had.
int32_t groupindex_prev(const char *group, int32_t n);
// Smallest article number above n; 0 when there is none or the index could
// not be had.
int32_t groupindex_next(const char *group, int32_t n);

// The article's file is in place (filed, arrival in seconds since 1970): the
// group's index gains it (a no-op when it holds it already). Or the article
// goes (remove): its file is removed as how says, and the index loses it;
// the index names the removal before the file goes, so that a kill between
// the two is finished at the next open of the group; the file goes also when
// the index does not hold the article or cannot be had. The group's count
// after the change, with its smallest and largest number through first and
// last (each may be null) when above 0; -1 when the index could not be had or
// is being made (the change then joins it when it is done).
int groupindex_filed(const char *group, int32_t number, long arrival, int32_t *first,
                     int32_t *last);
int groupindex_remove(const char *group, int32_t number, spool_removal how, int32_t *first,
                      int32_t *last);

// Compares the group's directory with its index and makes the index follow
// it (files added or removed from outside the server), without a lock while
// the directory is listed. The number of entries changed; -1 when the index
// could not be had or the listing failed.
int groupindex_verify(const char *group);

// The highest article file of the group above number from, found by looking
// at the numbers that follow it until 16 in a row have no file: a file that a
// killed process wrote but never entered in the index (its article never
// accepted) keeps its number. from when there is none.
int32_t groupindex_highest_file(const char *group, int32_t from);

// The present articles from first to last, at most most of them, into *out
// (emptied first), ascending; *next gets the first present article left for
// another call, 0 when none. The number of entries; -1 as above.
int groupindex_lines(const char *group, long first, long last, int most,
                     std::vector<group_line> *out, int32_t *next);
// The present articles that arrived at or after since, ascending, into *out
// (emptied first): the group's newest entries are read back from its highest
// number, so the cost follows the articles since then. Articles whose arrival
// is only known from their file's time (an index made from a listing) are
// taken when within an hour of since, for the caller to check. 0, or -1.
int groupindex_since(const char *group, long since, std::vector<int32_t> *out);

// A group held open for a few calls in a row (the overview store's range
// reads and appends): NULL when its index could not be had. Every
// groupindex_open is matched by one groupindex_close; the group stays in the
// table meanwhile.
struct group_handle;
group_handle *groupindex_open(const char *group);
void groupindex_close(group_handle *g);
// groupindex_lines on a group held open.
int groupindex_read_lines(group_handle *g, long first, long last, int most,
                          std::vector<group_line> *out, int32_t *next);
// Records where the lines of present articles lie (entries for articles that
// are gone are passed over). 0, or -1 on a failure (logged).
int groupindex_set_lines(group_handle *g, const group_line *lines, size_t n);
