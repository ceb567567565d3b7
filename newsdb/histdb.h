// History database: one record file (histrec.h) and its index (histindex.h)
// opened together, and the operations that need both: a line stored (its
// key entered where the search for it ended, the line appended first), found,
// replaced, cancelled. The handle is a record of the two layers, each of
// which owns its state. No lock: the history store (history.h) holds one
// under history_mutex; tests and tools open their own.
#pragma once
#include <stddef.h>

#include <string>

struct hrec_file;
struct nidx_index;
struct history_db;

// Opens base + ".pag" and base + ".idx" (read_only 0: created when missing,
// other writers locked out, a torn last line cut and the lines the index
// lacks entered). NULL after logging.
history_db *hdb_open(const char *base, int read_only);
// Closes both files and frees d (NULL: nothing but a trace).
void hdb_close(history_db *d);
bool hdb_read_only(const history_db *d);
// The index, for the history store's calls beside the holder (nidx_peek,
// nidx_prefetch), the leaf it lends the index under it and the size it logs.
nidx_index *hdb_index(const history_db *d);

// Enters the line's key in the index and appends the line: 0, or -1 (its key
// present, or a failure: hdb_fault says which).
int hdb_store(history_db *d, const char *line);
// hdb_store of a line of len characters that the caller built of its key
// (keylen characters: no blank, tab or control character; key itself ends
// there) and fields without a line feed, and that fits a read of
// HISTLINE_READ bytes with its line feed: the line is not checked again.
int hdb_store_built(history_db *d, const char *key, size_t keylen, const char *line, size_t len);
// Appends the line and points its key's entry at it; the key's old line
// becomes blanks over its whole length: 0, or -1 (the key absent, a failure).
int hdb_replace(history_db *d, const char *line);
// Why the last store or replacement was refused; nullptr when its key was present.
const char *hdb_fault(const history_db *d);

// 0 found (buf, when given, receives the text after the key's separator,
// cut to cap bytes), -1 not.
int hdb_fetch(history_db *d, const char *key, char *buf, size_t cap);
// The position of the key's line, with the line in *line (valid until the
// next operation); -1 when absent or on a failure.
long hdb_line(history_db *d, const char *key, const char **line);
// Blanks the line in place keeping its length: 0 (buf, when given, receives
// the path list as it stood), -1 not found, already cancelled or failure.
int hdb_cancel(history_db *d, const char *key, char *buf, size_t cap);
// Reads in arrival order (histrec.h's hrec_first and hrec_next_lines).
long hdb_first(history_db *d, long t, char *buf, size_t cap);
long hdb_next_lines(history_db *d, long pos, std::string *out, int most);
// Writes the record stream's buffer out and the index's header: 0 or -1.
int hdb_flush(history_db *d);

// Trace switch of the database's operations.
void hdb_debug(int on);
