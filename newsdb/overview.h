// Overview store: per group a ".overview" file under the overview root (one
// "number TAB line" per article, appended; the line's form: overfmt.h), read
// by range through the places that the group's index (groupindex.h) records
// for each article, so a query reads only the lines it sends. The store keeps
// the files open and each file's append lock. Lines made at filing wait in
// memory (overview_mutex, held for no file access) until a batch is appended;
// lines missing when asked for are made from the article and appended then.
#pragma once
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "newsdb/spool.h"
#include "support/sizes.h"

constexpr long FLUSH_OVERVIEW_TIMEOUT = 33116;
constexpr long RANGE_OVERVIEW_TIMEOUT = 33158;
constexpr long FILED_OVERVIEW_TIMEOUT = 33179;
constexpr long REMOVED_OVERVIEW_TIMEOUT = 33186;

// Lines of a range of a group's articles, copied out of the store.
struct overview_range {
    std::vector<int32_t> numbers;      // the articles served, ascending
    std::vector<uint32_t> starts;      // where each one's line starts in text
    std::string text;                  // the lines, each ended by NUL
    int32_t next = 0;                  // first article left for another call; 0 none
};

// Creates overview_mutex and sets up the format (fmtfile empty: standard);
// the files lie where the group indexes lie (groupindex_dir). budget: the
// overview cache's bytes (0: 4 MiB), half of which lines may take while they
// wait in memory. 0; -1 when the mutex cannot be created.
int init_overview(const char *fmtfile, const char *missing, long long budget);
// Appends every waiting line, closes the files and destroys the mutex; nothing
// while there is none.
void exit_overview();
// Appends every waiting line to its group's file and closes the files no call
// uses: 0; -1 lock not obtained.
int flush_overview();
// The lines (n <= 0) or fields n of the group's articles from first to last,
// at most max of them, into out; lines missing from the group's file are
// built from the articles' headers (make_overline) and appended. The number of
// lines; -1 when the group's index cannot be had (group refused, lock not
// obtained).
int get_overrange(const char *group, long first, long last, int n, int max, overview_range *out);
// The same without the copies: each(ctx, number, line or field, stored) for
// every line of the range in order, whose bytes are valid only during that
// call (a field is not ended by a NUL); *next as out->next. The count, or -1.
// stored: for a whole line read from the group's ".overview", the length of
// the "number TAB" that lies right before it there, the number written as
// std::to_chars writes it, so that the caller may send both in one piece; 0
// for a line made now or a field.
// runs, when given (whole lines only, n <= 0), takes the stored lines that
// each would get with stored > 0 in runs of those that lie one after the
// other: runs(ctx, text, lens, count), line i of the count lens[i] bytes
// ("number TAB line") and its LF, the next one after it; one call then
// costs no call a line. Runs and lines come in the range's order.
using overview_runs = void (*)(void *ctx, const char *text, const uint32_t *lens, size_t count);
int walk_overrange(const char *group, long first, long last, int n, int max,
                   void (*each)(void *ctx, int32_t number, std::string_view line, size_t stored),
                   void *ctx, int32_t *next, overview_runs runs = nullptr);

// Lines stored before their Bytes field was counted (an older server's):
// 1 when the group's ".overview" holds such lines, 0 when not, -1 when the
// group's index cannot be had. Reads one line.
int stale_overview(const char *group);
// As get_overrange for the whole lines of articles first to last, but stored
// lines that are not counted are made again from their articles too, and
// appended when the article gives a counted line. The number of lines made;
// -1 as get_overrange.
int renew_overrange(const char *group, long first, long last, int max, overview_range *out);

// The line made at filing for an article whose file is in place (the active
// store was told with filed_active): kept to be appended with others of its
// group. line nullptr: nothing (the line is made when asked for). 0, or -1
// when the lock was not obtained.
int filed_overview(const char *group, long number, const char *line);
// The article goes (a cancel, a replaced held copy, a refused article's
// file): its spool file is removed as how says, the active store and the
// group's index forget it (removed_active: the index names the removal before
// the file goes), and a line still waiting is dropped. 0, or -1 when the lock
// was not obtained.
int removed_overview(const char *group, long number, spool_removal how);

// Sets the overview, format and cache trace switches; gives on.
int debug_overview(int on);
