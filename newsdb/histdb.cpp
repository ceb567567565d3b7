// History database: the record file and its index opened as one, and the
// operations over both layers, with the cause of the last refused store. No
// lock and no state but the handle's own, a trace switch and the report
// window of failed stores: the history store calls it with history_mutex held.
#include "newsdb/histdb.h"

#include <errno.h>
#include <string.h>
#include <string>

#include "newsdb/histindex.h"
#include "newsdb/histrec.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/split.h"
#include "support/test_hooks.h"

// The open database: a record of its two layers, each of which owns its
// state, and the cause of the last refused store.
struct history_db {
    hrec_file *rec = nullptr;     // the record file (histrec.cpp)
    nidx_index *idx = nullptr;    // its index (histindex.h)
    const char *fault = nullptr;  // why the last store was refused (nullptr: its key was present)
};

static bool db_trace = false;

void hdb_debug(int on) { db_trace = on != 0; }

// The causes of failed stores: at most one line a minute, with the count of the others.
static nidx_log_window store_errors;

// A failed step of a store: logged with the system's error text (at most
// once a minute) and kept as the cause of the refusal.
static void store_error(history_db *d, const char *what)
{
    d->fault = what;
    nidx_log_limited(&store_errors, LOG_ERR, "%s: %s", what, strerror(errno));
}

// A process killed after lines were written but before the index's header
// said so leaves lines past the header's indexed end: a writer's open
// enters the keys of those that are not in the index yet. A line whose key
// is indexed already (a duplicate) stays unindexed. 0 or -1 (logged).
static int index_tail(history_db *d, const char *pag)
{
    long size = hrec_size(d->rec);
    if (size < 0)
        return -1;
    long from = nidx_indexed_end(d->idx), added = 0;
    if (from >= size)
        return 0;
    std::string key;
    long rc = hrec_scan_lines(d->rec, from, size,
                              [&](const char *k, size_t klen, long pos, long end) {
        if (klen > 0) {
            key.assign(k, klen);
            int has = nidx_haskey(d->idx, key.c_str());
            if (has < 0)
                return false;   // a damaged index: its failure is logged, the open goes on
            if (has == 0 && nidx_addprobed(d->idx, key.c_str(), pos) == 0)
                added++;
        }
        nidx_indexed(d->idx, end);
        return true;
    });
    if (added > 0)
        ksyslog(LOG_WARNING, "%ld history lines of %s had no index entry, added", added, pag);
    nidx_sync(d->idx);
    return rc < 0 ? -1 : 0;
}

history_db *hdb_open(const char *base, int read_only)
{
    if (!base || strlen(base) + 5 > (size_t)PATH_SIZE) {
        ksyslog(LOG_ERR, "History path too long: %.80s", base ? base : "(none)");
        return nullptr;
    }
    std::string pag = std::string(base) + ".pag";
    std::string idx = std::string(base) + ".idx";
    history_db *d = new history_db;
    d->rec = hrec_open(pag.c_str(), read_only);
    if (!d->rec || !(d->idx = nidx_open(idx.c_str(), d->rec, read_only)) ||
        (!read_only && index_tail(d, pag.c_str()) < 0)) {
        nidx_close(d->idx);
        if (d->rec)
            hrec_discard(d->rec);
        delete d;
        return nullptr;
    }
    return d;
}

void hdb_close(history_db *d)
{
    if (!d) {
        if (db_trace)
            ksyslog(LOG_DEBUG, "ndbm close: null handle");
        return;
    }
    nidx_close(d->idx);
    hrec_close(d->rec);
    delete d;
}

// Whether the database takes stores: false after logging.
static bool writable(history_db *d, const char *what)
{
    if (!d) {
        ksyslog(LOG_ERR, "%s ndbm: Illegal handle", what);
        return false;
    }
    if (hrec_read_only(d->rec)) {
        ksyslog(LOG_ERR, "%s ndbm: history is read-only", what);
        return false;
    }
    return true;
}

// The checks that a line to store must pass: 0 with its key in key
// (HISTLINE_READ bytes), its length in *len and the key's in *keylen, or
// -1 after logging.
static int line_to_store(history_db *d, const char *line, const char *what, char *key,
                         size_t *len, size_t *keylen)
{
    if (!writable(d, what))
        return -1;
    *len = strlen(line);
    *keylen = strcspn(line, " \t");
    // The line must come back whole in one read of HISTLINE_READ bytes.
    if (*keylen == 0 || *len + 2 > (size_t)HISTLINE_READ || strchr(line, '\n')) {
        ksyslog(LOG_ERR, "%s ndbm: bad or too long line for %.80s", what, line);
        return -1;
    }
    memcpy(key, line, *keylen);
    key[*keylen] = '\0';
    return 0;
}

// The position at which the next line will be appended, or -1 (logged):
// within what an index entry can point at.
static long end_position(history_db *d)
{
    const char *step;
    long pos = hrec_end(d->rec, &step);
    if (pos < 0) {
        store_error(d, step);
        return -1;
    }
    if ((uint64_t)pos > NIDX_MAX_POS) {
        d->fault = "the record file is full";
        return -1;
    }
    return pos;
}

// Appends line (len characters) at pos (end_position's): 0, or -1 after logging.
static int append_line(history_db *d, const char *line, size_t len)
{
    const char *step;
    if (hrec_append(d->rec, line, len, &step) < 0) {
        store_error(d, step);
        return -1;
    }
    return 0;
}

// Takes back a line appended at pos: the record file is cut there, and the
// ring of remembered keys forgets it.
static void cut_line(history_db *d, long pos)
{
    nidx_forget_from(d->idx, pos);
    hrec_cut(d->rec, pos);
}

// Every line up to the record file's end is entered in the index now.
static void all_indexed(history_db *d)
{
    const char *step;
    nidx_indexed(d->idx, hrec_end(d->rec, &step));
}

// Stores a line that passed the checks, of len characters, whose key is
// key (keylen characters).
static int store_line(history_db *d, const char *key, size_t keylen, const char *line, size_t len)
{
    d->fault = nullptr;
    long pos = end_position(d);
    if (pos < 0)
        return -1;
    // The line goes out first and its key after it, so that a failure of
    // either leaves neither: the line is cut off again. A process killed
    // between the two leaves a line without a key, which the next writer's
    // open indexes. Comparisons read other lines by positioned reads, which
    // leave the stream where it is. The key is entered where the search for
    // it ended: one descent of the tree per store.
    int has = nidx_haskey(d->idx, key);
    if (has != 0) {
        d->fault = nidx_fault(d->idx);
        if (has < 0 && !d->fault)
            d->fault = "the history index could not be searched";
        if (db_trace)
            ksyslog(LOG_DEBUG, "Store ndbm: %.80s not stored", key);
        return -1;
    }
    nidx_remember(d->idx, pos, key, keylen);   // a cut forgets it again
    if (append_line(d, line, len) < 0) {
        cut_line(d, pos);
        return -1;
    }
    if (nidx_addprobed(d->idx, key, pos) < 0) {
        d->fault = nidx_fault(d->idx) ? nidx_fault(d->idx) : "the key was entered meanwhile";
        cut_line(d, pos);
        return -1;
    }
    all_indexed(d);
    return 0;
}

int hdb_store(history_db *d, const char *line)
{
    char key[HISTLINE_READ];
    size_t len, keylen;
    if (line_to_store(d, line, "Store", key, &len, &keylen) < 0)
        return -1;
    return store_line(d, key, keylen, line, len);
}

int hdb_store_built(history_db *d, const char *key, size_t keylen, const char *line, size_t len)
{
    if (!writable(d, "Store"))
        return -1;
    return store_line(d, key, keylen, line, len);
}

// The line at pos (usually in the record file's buffer already from the
// index's last comparison). NULL after logging.
static const char *record_line(history_db *d, long pos, const char *seek_what)
{
    if (!hrec_holds(d->rec, pos))
        ksyslog(LOG_INFO, "Re-reading record %ld", pos);
    return hrec_line(d->rec, pos, seek_what);
}

int hdb_fetch(history_db *d, const char *key, char *buf, size_t cap)
{
    if (!d) {
        ksyslog(LOG_ERR, "Fetch ndbm: NULL handle");
        return -1;
    }
    long pos = nidx_getkey(d->idx, key);
    if (pos < 0)
        return -1;
    if (!buf)
        return 0;
    const char *line = record_line(d, pos, "Seek ndbm");
    if (!line)
        return -1;
    const char *p = line + strcspn(line, " \t");
    copy_bounded(buf, cap, *p ? p + 1 : p);
    return 0;
}

int hdb_replace(history_db *d, const char *line)
{
    char key[HISTLINE_READ];
    size_t len, keylen;
    if (line_to_store(d, line, "Replace", key, &len, &keylen) < 0)
        return -1;
    uint32_t page;
    int slot;
    d->fault = nullptr;
    long old = nidx_findkey(d->idx, key, &page, &slot);
    const char *oldline = old < 0 ? nullptr : record_line(d, old, "Seek ndbm");
    if (!oldline)
        return -1;
    size_t oldlen = strlen(oldline);
    long pos = end_position(d);
    if (pos < 0)
        return -1;
    // The new line is appended and indexed before the old one loses its key,
    // so that the entry always names a line that begins with its key (the
    // tree compares keys by reading those lines). A process killed between
    // the steps leaves the old line in force or a second line of the key.
    nidx_remember(d->idx, pos, key, keylen);
    if (append_line(d, line, len) < 0) {
        cut_line(d, pos);
        return -1;
    }
    if (nidx_setpos(d->idx, page, slot, pos) < 0) {
        d->fault = nidx_fault(d->idx) ? nidx_fault(d->idx) : "the entry could not be moved";
        cut_line(d, pos);
        return -1;
    }
    all_indexed(d);
    // The old line becomes blanks over its whole length, key included: it
    // has no arrival time, so the time-ordered reads pass over it.
    hrec_blank(d->rec, old, oldlen);
    return 0;
}

int hdb_cancel(history_db *d, const char *key, char *buf, size_t cap)
{
    if (!d) {
        ksyslog(LOG_ERR, "Cancel ndbm: NULL handle");
        return -1;
    }
    if (hrec_read_only(d->rec)) {
        ksyslog(LOG_ERR, "Cancel ndbm: history is read-only");
        return -1;
    }
    long pos = nidx_getkey(d->idx, key);
    if (pos < 0 || !record_line(d, pos, "Seek dbm"))
        return -1;
    return hrec_cancel(d->rec, pos, key, buf, cap);
}

long hdb_first(history_db *d, long t, char *buf, size_t cap)
{
    if (!d) {
        ksyslog(LOG_ERR, "First ndbm: NULL handle");
        return -1;
    }
    return hrec_first(d->rec, t, buf, cap);
}

long hdb_next_lines(history_db *d, long pos, std::string *out, int most)
{
    if (!d) {
        ksyslog(LOG_ERR, "Next ndbm: NULL handle");
        return -1;
    }
    return hrec_next_lines(d->rec, pos, out, most);
}

int hdb_flush(history_db *d)
{
    if (!d) {
        if (db_trace)
            ksyslog(LOG_DEBUG, "Flush: Illegal ndbm handle");
        return -1;
    }
    if (hrec_flush(d->rec) < 0)
        return -1;
    nidx_sync(d->idx);   // the index's header: how far the record file is indexed
    if (db_trace)
        ksyslog(LOG_ERR, "ndbm flushed");
    return 0;
}

long hdb_line(history_db *d, const char *key, const char **line)
{
    long pos = d ? nidx_getkey(d->idx, key) : -1;
    *line = pos < 0 ? nullptr : record_line(d, pos, "Seek ndbm");
    return *line ? pos : -1;
}

bool hdb_read_only(const history_db *d) { return hrec_read_only(d->rec); }
nidx_index *hdb_index(const history_db *d) { return d->idx; }
const char *hdb_fault(const history_db *d) { return d ? d->fault : nullptr; }

// For tests (support/test_hooks.h).
hrec_file *hdb_records(const history_db *d) { return d->rec; }
