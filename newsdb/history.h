// History store: the record file base + ".pag" of one line per message-id in
// arrival order, its index (histindex.h), the process-wide handle guarded by
// history_mutex and the thread that flushes the record file after ten idle
// seconds. Callers get copies of lines in buffers they pass with their capacity.
#pragma once
#include <stddef.h>
#include <string>
#include <vector>
#include "newsdb/histindex.h"
#include "newsdb/spool.h"

// --- History layer (the only part other components use) -----------------
// Line: "%s %ld~%ld~%ld %ld %s" (message-id, arrival, expiry or "-", posting
// time, size, path list "group:number,group:number").

// Opens the history at base (".pag" and ".idx"); read-write also starts the
// flushing thread. 0 when a database is open, else -1. No lock taken (an
// already open history is reopened in the mode asked for).
int init_history(const char *base, int read_only);
// Stops the thread, closes and reopens under the lock: 0 when a database is open afterwards.
int reopen_history(const char *base, int read_only);
// Stops the thread and closes the history under its lock; destroys the lock.
// 0; a history closed already is left as it is, without a word.
int exit_history();
// Stores a line: 0 stored; -1 already present, invalid message-id or path
// list, line too long, lock or file failure. expiry 0 means none.
int addhistentry(const char *msgid, long arrival, long expiry, long posted, long size,
                 const char *pathlist);
// Replaces the line of msgid, when its path list is exactly old_pathlist,
// by a new line of the values given, appended as by addhistentry (so it
// counts as arriving now); the old line is blanked whole. 0 replaced; -1
// absent, another path list, invalid values, lock or file failure.
int replacehistentry(const char *msgid, const char *old_pathlist, long arrival, long expiry,
                     long posted, long size, const char *pathlist);
// buf NULL: 1 when the message-id is present (cancelled ones too), else 0.
// buf given: writes the article's file into buf (cap bytes): prefix (the news
// directory; NULL: none), "/" and the first path entry with "." and ":"
// turned into "/"; 1, or 0 when absent, cancelled, without path, lock failure
// or no room.
int gethistart(const char *msgid, const char *prefix = nullptr, char *buf = nullptr,
               size_t cap = 0);
// The first reference of the path list into *first: 1, or 0 when absent,
// cancelled, without path or on lock failure.
int firsthistref(const char *msgid, spool_ref *first);
// The references of the path list into *refs: 1 when there is one at least;
// 0 absent, cancelled, without path or on lock failure.
int histrefs_byid(const char *msgid, std::vector<spool_ref> *refs);
// Path list in buf: entries separated by blanks, "/" in place of "." and ":".
// 1 when not empty; 0 absent, cancelled, lock failure. cap >= HISTLINE_READ.
int pathlistbyid(const char *msgid, char *buf, size_t cap);
// Cancels the line in place: 0 with the path list in buf (buf may be NULL),
// "/" in place of "." and ":", entries still separated by ","; -1 otherwise
// (also at once for a message-id not in angle brackets).
int cancelhistart(const char *msgid, char *buf, size_t cap);
// Cancels the line in place as cancelhistart: 0 with the references of its
// path list in *refs, -1 otherwise.
int cancelhistrefs(const char *msgid, std::vector<spool_ref> *refs);
// Position just after the first line whose arrival is not before t, with that
// line (trailing blanks removed) in buf; -1 when none or on failure.
long firsthist(long t, char *buf, size_t cap);
// Position just after the next line at or after pos that has an arrival time,
// with that line in buf; -1 at the end or on failure.
long nexthist(long pos, char *buf, size_t cap);
// Under one hold of the lock, the lines at or after pos that have an arrival
// time (at most most of them), each stripped as nexthist strips it and
// appended to *out with a line feed: the position after the last line
// read; -1 at the end or on a failure when no line was read.
long nexthist_many(long pos, std::string *out, int most);
// The record position of the message-id's line, with the whole line
// (trailing blanks removed) in buf (cap bytes, cut to fit); -1 when absent
// or on failure. A cancelled line is given as it stands: its key and arrival.
long histline_byid(const char *msgid, char *buf, size_t cap);
// Bytes the history index may keep in memory (its page cache, the ring of
// remembered keys, its change buffer), for the next open; callers set it
// from the configuration before init_history.
void set_history_cache(long long bytes);
// Sets the history, record-file and index trace switches; gives on.
int debug_history(int on);

// Flushing thread (started and stopped by the operations above).
void start_history_flushing();
void stop_history_flushing();

// --- Record-file layer (no locks; called with history_mutex held) --------
ndbm_handle *ndbm_open(const char *base, int read_only);
void ndbm_close(ndbm_handle *h);
// Enters the line's key in the index and appends the line: 0 or -1.
int ndbm_store(ndbm_handle *h, const char *line);
// Appends the line and points its key's entry at it; the key's old line
// becomes blanks over its whole length: 0, or -1 (the key absent, a failure).
int ndbm_replace(ndbm_handle *h, const char *line);
// 0 found (buf, when given, receives the text after the key's separator), -1 not.
int ndbm_fetch(ndbm_handle *h, const char *key, char *buf, size_t cap);
// Blanks the line in place keeping its length: 0 (buf, when given, receives
// the path list as it stood), -1 not found, already cancelled or failure.
int ndbm_cancel(ndbm_handle *h, const char *key, char *buf, size_t cap);
// Binary search by arrival time; positions as firsthist / nexthist.
long ndbm_first(ndbm_handle *h, long t, char *buf, size_t cap);
long ndbm_next(ndbm_handle *h, long pos, char *buf, size_t cap);
// ndbm_next for up to most lines, each appended to *out with a line feed:
// the position after the last one, -1 when none was read.
long ndbm_next_many(ndbm_handle *h, long pos, std::string *out, int most);
int ndbm_flush(ndbm_handle *h);
// Record-file trace switch; also sets the index switch.
void ndbm_debug(int on);

// Line routines.
long history_line_time(const char *line);   // arrival time, 0 when none
void strip_trailing_blanks(char *line);     // removes trailing blanks, tabs, CR and LF
