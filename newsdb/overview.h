// Overview store: per group a ".overview" file under the overview root (one
// "number TAB line" per article), the most recently used groups cached in
// memory, kept up to date by filed and removed articles and checked against
// the active store at every use. All node access holds overview_mutex (order:
// overview, active store, directory cache).
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "support/sizes.h"

// Cached data of one group.
struct overview_node {
    overview_node *next = nullptr;     // less recently used
    overview_node *prev = nullptr;
    char *text = nullptr;              // the loaded file (malloc'd), or NULL
    std::vector<char *> lines;         // per article: its line (in text or made), or NULL
    std::vector<char> made;            // per article: 1 when lines[i] is owned (malloc'd)
    std::vector<int32_t> numbers;      // article numbers, ascending
    int32_t count = 0;                 // number of articles
    bool dirty = false;                // the file must be rewritten
    std::string name;                  // group name, at most 255 characters
};

constexpr int OVERCACHE_DEFAULT = 32;  // cached groups unless init_overview says otherwise
constexpr long FLUSH_OVERVIEW_TIMEOUT = 33116;
constexpr long GET_OVERLINE_TIMEOUT = 33158;
constexpr long FILED_OVERVIEW_TIMEOUT = 33179;
constexpr long REMOVED_OVERVIEW_TIMEOUT = 33186;

// Lines of a range of a group's articles, copied out of the cache.
struct overview_range {
    std::vector<int32_t> numbers;      // the articles served, ascending
    std::vector<uint32_t> starts;      // where each one's line starts in text
    std::string text;                  // the lines, each ended by NUL
    int32_t next = 0;                  // first article left for another call; 0 none
};

// Creates overview_mutex, sets up the cache (ngroups 0: keep 32) and the
// format (fmtfile empty: standard). 0; -1 when the mutex cannot be created.
int init_overview(const char *fmtfile, const char *newsdir, const char *overroot,
                  const char *missing, int ngroups);
// Flushes the cache and destroys the mutex; nothing while there is none.
void exit_overview();
// Writes back every dirty node and empties the cache: 0; -1 lock not obtained.
int flush_overview();
// The article's overview line (n <= 0) or its field n in buf (OVERLINE_SIZE
// bytes): 0 stored line, 1 line built now, -1 no such article in the group,
// group refused, or lock not obtained.
int get_overline(const char *group, long number, char *buf, int n);
// The lines (n <= 0) or fields n of the group's articles from first to last,
// at most max of them, into out under one hold of the lock; lines missing are
// built as get_overline builds them. The number of lines; -1 when the group's
// node cannot be had (group refused, lock not obtained).
int get_overrange(const char *group, long first, long last, int n, int max, overview_range *out);

// The article number of the group now exists (its spool file is in place):
// the active store and the directory cache learn of it under this store's
// lock, and the group's node gains it with line (nullptr: the line is made
// when asked for). Without a node, line is kept for the group's overview data.
// 0, or -1 when the lock was not obtained.
int filed_overview(const char *group, long number, const char *line);
// The article is gone: the same stores forget it, and so does the node.
int removed_overview(const char *group, long number);
// The file of an article never told by filed_overview is gone (a refused
// article): the same, for a directory listed meanwhile may have seen it.
int unfiled_overview(const char *group, long number);

// Sets the overview, format and cache trace switches; gives on.
int debug_overview(int on);

// --- Cache internals (called with overview_mutex held; tests) -------------
void init_overcache(int ngroups, const char *overroot);
void flush_overcache();
// The group's node, checked against the active store and moved to the head;
// NULL when it cannot be made (group refused, article list not obtained).
overview_node *fetch_overbuff(const char *group);
// A new node for the group from the directory cache and its file; NULL as above.
overview_node *load_overbuff(const char *group);
// Writes the node back when dirty and frees it: 0, or -1 after a failure.
int save_overview(overview_node *node);
// Index of number in the node's numbers, -1 when absent.
int find_article_index(const overview_node *node, long number);
void debug_overcache(int on);
