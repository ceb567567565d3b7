// Article spool: how an article lies on disk. A reference (group, number)
// names one spool file, newsdir/group/as/dirs/number; this module gives its
// path, writes it whole, writes the stub line that leads to a stored copy,
// removes it, opens it (following a stub), lists a group's files, and reads
// and writes the "group:number,..." path lists of the history as references.
// No lock and no state but two switches: any thread calls these at once.
#pragma once
#include <cstdint>
#include <cstdio>
#include <syslog.h>
#include <string>
#include <utility>
#include <vector>

// The news directory, set once at start-up before any other thread runs;
// every spool path is below it.
void set_newsdir(const char *dir);
const char *get_newsdir();

// Writes root, "/" and the group name with every "." turned into "/" into
// dest (PATH_SIZE bytes) and returns dest; returns NULL and writes nothing
// when strlen(root) + strlen(group) + 12 > PATH_SIZE, or when the name could
// leave the root (empty, a leading or doubled ".", a "/" or "\", "..").
char *group2path(char *dest, const char *root, const char *group);

// One spool file: the article number of a group.
struct spool_ref {
    std::string group;   // the group's name, with its dots
    long number = 0;
};

// Parses "group:number" (len bytes of text): the group a dot-separated run
// of non-empty words of printable characters other than "/", "\", ":" and
// ",", the number one to ten decimal digits. false when refused, so that a
// reference never names a file outside the spool.
bool parse_spool_ref(const char *text, size_t len, spool_ref *ref);
// "group:number", the form of a path list entry and of a stub's location.
std::string spool_ref_text(const spool_ref &ref);

// The history path list "group:number,..." (up to the first blank, tab or
// end) as references into *refs (emptied first): 0, or -1 when an entry is
// refused (the entries before it are kept). An empty list is 0 with none.
int parse_path_list(const char *list, std::vector<spool_ref> *refs);
// The first entry of the path list, as parse_path_list reads it, into *ref:
// false when the list is empty or that entry is refused (*ref untouched).
bool parse_first_ref(const char *list, spool_ref *ref);
// True when every entry of the list (the whole text) is "group:digits" with
// a group parse_spool_ref takes, the digits of any length: what a history
// line may hold.
bool valid_path_list(const char *list);
// The entries of a path list as files below the news directory
// ("group/as/dirs/number"), up to the first entry that is refused.
std::vector<std::string> path_list_files(const char *list);
// The references joined as a path list.
std::string format_path_list(const std::vector<spool_ref> &refs);

// The file of ref below the news directory, "group/as/dirs/number"; "" when
// the reference is refused.
std::string spool_relpath(const spool_ref &ref);
// The file of ref: the news directory, "/" and spool_relpath. false when the
// reference is refused, or its group's directory does not fit as group2path
// says, or the path does not fit PATH_SIZE.
bool spool_path(const spool_ref &ref, std::string *path);
// The directory of the group's files into dest (PATH_SIZE bytes): dest, or
// NULL when the name is refused (as group2path under the news directory).
char *spool_groupdir(char *dest, const char *group);

// True when a reader may select the group: its directory is a safe path
// below the news directory shorter than 256 characters.
bool spool_group_selectable(const char *group);

// Writes text as the file of ref, which gets its name only when complete (an
// anonymous file linked into place, else a temporary ".N.tmp" renamed); an
// old file of that name is replaced. Missing directories are made. The bytes
// written, or -1 after logging "path: error" at level (a syslog level).
long spool_write(const spool_ref &ref, const std::string &text, int level = LOG_ERR);
// The first line of a link stub that stands for the stored copy at ref:
// "X-Linked: group:number\n".
std::string spool_stub_line(const spool_ref &ref);
// How a file is removed: filing takes back its own files at once and logs a
// failure; a cancel waits while another program holds the file locked
// (xremove) and reports only by its result.
enum class spool_removal { now_logged, retried_quiet };
// Removes the file of ref: 0 removed; -1 when it was not there or could not
// be removed (errno set; logged as "path: error" for now_logged, but never
// for a file that was not there).
int spool_remove(const spool_ref &ref, spool_removal how);

// The file of ref as it is stored (a stub not followed) into *text: 0, or
// -1 with errno set.
int spool_read(const spool_ref &ref, std::string *text);
// True when the file of ref exists.
bool spool_present(const spool_ref &ref);

// Opens path for reading. A file whose first line is "X-Linked: group:number"
// gives the stored copy under the news directory from its beginning (the stub
// closed); when that copy cannot be opened, logs "Missing %s" (LOG_NOTICE) and
// gives the stub positioned after its first line. Any other file is given
// from its beginning. NULL when path cannot be opened.
FILE *openartlink(const char *path);
// Opens the file of ref with openartlink; NULL when refused or not openable.
FILE *spool_open(const spool_ref &ref);
// Opens the file of ref as it is stored, a stub not followed, from its
// beginning; NULL when refused or not openable.
FILE *spool_open_stored(const spool_ref &ref);
// What spool_open gives for ref, read whole in one go into the calling
// thread's buffer when it is shorter than SPOOL_FETCH_MAX bytes, so that a
// reader of a usual article needs no stream: 1 with *data and *len set
// (valid until the thread next fetches or opens an article file); 0 when it
// may be longer
// (open it with spool_open, which streams it); -1 when refused or not
// openable. A stub whose copy is missing is given after its first line, or
// whole with whole_stub (as that stream rewound gives it).
constexpr size_t SPOOL_FETCH_MAX = 65536;
int spool_fetch(const spool_ref &ref, const char **data, size_t *len, bool whole_stub = false);

// Lists the article files (regular files, all-digit names, not 0) of the
// group's directory into *arr (malloc'd, grown by 252 elements with realloc;
// *cap its capacity in elements; the caller frees it). Returns the count,
// the numbers sorted ascending; 0 when the directory cannot be read, the
// numbers listed so far when memory for more runs out (logged).
int scan_groupdir(const char *group, int32_t **arr, int *cap);
// The article files of the group's directory as (number, modification time
// in seconds since 1970) pairs into *out (emptied first), ascending by
// number. 0, or -1 with errno set when the directory cannot be read (ENOENT:
// there is none) or the name is refused (EINVAL).
int list_groupdir(const char *group, std::vector<std::pair<int32_t, long>> *out);
// The numbers of the group's article files alone, ascending, into *out
// (emptied first), without a look at each file beyond its listing: 0, or -1
// with errno set as list_groupdir says.
int list_groupnumbers(const char *group, std::vector<int32_t> *out);
