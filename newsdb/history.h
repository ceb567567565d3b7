// History store: the record file base + ".pag" of one line per message-id in
// arrival order (histrec.h) and its index (histindex.h), opened together as
// the process's one database guarded by history_mutex, and the thread that
// flushes the record file after ten idle seconds. The only part of the
// history other components use. Callers get copies of lines in buffers they
// pass with their capacity.
#pragma once
#include <stddef.h>
#include <string>
#include <vector>
#include "newsdb/spool.h"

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
int history_add(const char *msgid, long arrival, long expiry, long posted, long size,
                const char *pathlist);
// Replaces the line of msgid, when its path list is exactly old_pathlist,
// by a new line of the values given, appended as by history_add (so it
// counts as arriving now); the old line is blanked whole. 0 replaced; -1
// absent, another path list, invalid values, lock or file failure.
int history_replace(const char *msgid, const char *old_pathlist, long arrival, long expiry,
                    long posted, long size, const char *pathlist);
// 1 when the message-id is present (cancelled ones too), else 0 (also on a
// lock failure). Most checks are answered beside the lock.
int history_has(const char *msgid);
// The first reference of the path list into *first: 1, or 0 when absent,
// cancelled, without path or on lock failure.
int history_first_ref(const char *msgid, spool_ref *first);
// The references of the path list into *refs: 1 when there is one at least;
// 0 absent, cancelled, without path or on lock failure.
int history_refs(const char *msgid, std::vector<spool_ref> *refs);
// Path list in buf: entries separated by blanks, "/" in place of "." and ":".
// 1 when not empty; 0 absent, cancelled, lock failure. cap >= HISTLINE_READ.
int history_paths(const char *msgid, char *buf, size_t cap);
// Cancels the line in place (written out at once) when its path list names
// exactly the references expect, as the caller read them: 0 cancelled; 1 it
// names others (left whole); -1 absent, cancelled already, lock or file
// failure, and at once for a message-id not in angle brackets.
int history_cancel(const char *msgid, const std::vector<spool_ref> &expect);
// Position just after the first line whose arrival is not before t, with that
// line (trailing blanks removed) in buf; -1 when none or on failure.
long history_first(long t, char *buf, size_t cap);
// Under one hold of the lock, the lines at or after pos that have an arrival
// time (at most most of them), each with its trailing blanks removed and
// appended to *out with a line feed: the position after the last line
// read; -1 at the end or on a failure when no line was read.
long history_next_lines(long pos, std::string *out, int most);
// The record position of the message-id's line, with the whole line
// (trailing blanks removed) in buf (cap bytes, cut to fit); -1 when absent
// or on failure. A cancelled line is given as it stands: its key and arrival.
long history_line(const char *msgid, char *buf, size_t cap);
// Bytes the history index may keep in memory (its page cache, the ring of
// remembered keys, its change buffer), for the next open; callers set it
// from the configuration before init_history.
void history_set_cache(long long bytes);
// Sets the history, record-file and index trace switches; gives on.
int debug_history(int on);
