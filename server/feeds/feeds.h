// Feed site table: the sites this server feeds, read once from the newsfeeds
// file at start-up (read_newsfeeds, main thread) into `sites`/`n_sites`, with
// the ME line in `mysite`. Only the queue state of an entry changes afterwards,
// under that entry's own mutex (server/feeds/queues.cpp); everything else is fixed.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include "support/platform.h"
#include "server/words.h"
#include "support/sizes.h"

// site_type values.
constexpr uint8_t SITE_FILE = 1;       // queue file: batch target, or UUCP jobs
constexpr uint8_t SITE_PROGRAM = 2;    // pipe to the command in `parameter`

constexpr int WFLAGS_SIZE = 16;        // at most 15 W letters and the NUL
constexpr int32_t DEFAULT_BATCH_LIMIT = 131072;   // flag "S" without a number
constexpr int32_t DEFAULT_MAX_HOPS = 3;           // flag "H" without a number
constexpr int32_t DEFAULT_MAX_GROUPS = 1;         // flag "G" without a number

// Name of the file written in the current directory when the newsfeeds file
// is missing.
constexpr const char NEWSFEEDS_DEFAULT[] = "newsfeeds.default";

struct program_runner;

// One feed site. `name` points into the loaded line, which lives for the
// whole run; the lists own their words, and `parameter` and `outgoing_path`
// are malloc'd copies, all freed by the table (free_feeds, or a dropped line).
// A list that is none differs from an empty one (word_list::none). Holds word
// lists: value-initialise it (site_entry{}), never memset it.
struct site_entry {
    char *name;                  // lower case, field 1 up to its "/"
    word_list exclusions;        // lower case; none without "/" in field 1
    word_list distributions;     // none without "/" in field 2
    word_list subscriptions;     // newsgroup patterns, "!" negates; may be empty
    int32_t max_size;            // "<": largest article in bytes, 0 no limit
    int need_distribution;       // "Ad": only articles with a Distribution header
    int ignore_path;             // "Ap": own name in Path does not stop the article
    int32_t max_hops;            // "H": 0 no limit
    int local_only;              // "L": only articles posted here
    int32_t max_groups;          // "G": 0 no limit
    char *parameter;             // field 4 when not empty (may hold colons), or
                                 // the default outgoing file of an info-line file site
    char wflags[WFLAGS_SIZE];    // W letters of the info line, NUL-terminated
    int moderated_only;          // "m", "Nm"
    int unmoderated_only;        // "u", "Nu"
    int32_t batch_limit;         // "S": hand a batch on above this many bytes, 0 never
    char queue_path[PATH_SIZE];  // spool directory "/queue/" name
    int32_t queued_bytes;        // bytes waiting in the queue (under mutex)
    int uupc;                    // "U", "TU": short UUPC file names for jobs
    char grade;                  // UUCP grade letter, 'C' unless "U<letter>"
    int dropped;                 // set by drop and by queue failures (under mutex)
    int needs_local;             // info lines only for articles stored here
    FILE *queue_file;            // open queue file or pipe, nullptr (under mutex)
    long long queue_end = -1;    // its length as written here, -1 unknown (under mutex)
    mutex_handle mutex;          // guards queued_bytes, queue_file, dropped
    int batch;                   // the queue is a batch handed on as a whole
    int compress;                // "Tc": UUCP job data compressed
    int info_lines;              // one info line per article instead of the article
    uint8_t site_type;           // SITE_FILE or SITE_PROGRAM
    char *outgoing_path;         // program batch sites: spool "/outgoing/" name
    program_runner *runner;      // program sites: the runs of the command (programs.cpp);
                                 // set once under mutex, read with atomic loads
};

// The table: the first n_sites entries of sites are in use (sites may be
// nullptr when n_sites is 0). mysite is zero-filled until an ME line parses;
// it has no queue and no mutex (never request mysite.mutex).
extern site_entry *sites;
extern int n_sites;
extern site_entry mysite;

// Loads the table from the newsfeeds file at path. When no file exists there
// (empty path included), writes "newsfeeds.default" in the current directory
// (the ME line, and a neighbour line when NNTPNEIGHBOR is set) and reads that.
// A line that gives no site (a bad field or flag, a name given twice) is
// logged with its place and why, "Bad line in FILE:LINE: 'TEXT': REASON",
// and that text is added to *errors when given: the start-up refuses to go
// on with it. 0 when the table was built (an unreadable or empty file leaves
// it empty); -1 when the default file could not be created or closed. Called
// once by the start-up, before any thread that reads the table exists.
int read_newsfeeds(const char *path, std::vector<std::string> *errors = nullptr);

// First entry of sites whose name equals name ignoring case, or nullptr.
// mysite is not searched.
site_entry *find_site(const char *name);

// Parses one newsfeeds line into entry (emptied first): 0, or -1 with why
// the line gives no site in *why (the entry is then empty); logs nothing but
// traces. Cuts the line with NULs and lower-cases field 1 in place: the line
// must live as long as the entry. An ME line (see is_me_line) skips the
// site-type checks. Creates no mutex. The caller frees a parsed entry with
// free_site_entry.
int parse_site(char *line, site_entry *entry, std::string *why);
// Frees what an entry holds and empties it (its mutex is the table's).
void free_site_entry(site_entry *entry);

// 1 when line is the local site's line: "ME" in upper case followed by ":"
// or "/"; else 0.
int is_me_line(const char *line);

// 1 when a site name is safe as a queue or job file name: not empty, no "/",
// no "..", not beginning with "."; else 0.
int site_name_ok(const char *name);
