// History store: the record file base + ".pag" (one line per message-id, in
// arrival order) over the index of histindex.cpp, the process-wide handle and
// line buffer guarded by history_mutex (presence checks read the index beside
// it), and the thread that flushes the record stream after ten idle seconds.
// Callers get copies, never pointers.
#include "newsdb/history.h"

#include <atomic>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/split.h"
#include "support/test_hooks.h"

// Lock waits of the history operations, in milliseconds.
constexpr long WAIT_REOPEN = 32218;
constexpr long WAIT_ADD = 32253;
constexpr long WAIT_GET = 32343;
constexpr long WAIT_PATHLIST = 32282;
constexpr long WAIT_CANCEL = 32416;
constexpr long WAIT_FIRST = 32438;
constexpr long WAIT_NEXT = 32461;
constexpr long WAIT_EXIT = 32218;

static ndbm_handle *db = nullptr;
static mutex_handle history_mutex = -1;
static char histline[HISTLINE_BUILD];   // built and fetched lines, under history_mutex
static bool hist_trace = false;         // history switch
static bool rec_trace = false;          // record-file switch

// Presence checks run beside the lock (peek_history) on the pages in
// memory, which the index guards with its own change count. peek_db is the
// handle a check may read; who closes it first waits until no check is in it.
static std::atomic<int> peekers{0};
static std::atomic<ndbm_handle *> peek_db{nullptr};

// Makes db unreadable to the presence checks (under the lock): none is
// inside it when this returns.
static void hide_db()
{
    peek_db.store(nullptr);
    while (peekers.load() != 0)
        sched_yield();
}

static void show_db()
{
    peek_db.store(db && !db->read_only ? db : nullptr);
}

static std::atomic<long> unlocked_answers{0};   // checks answered without the lock

// Whether the history holds msgid, without the lock: 1, 0, or -1 when the
// check could not tell (the caller asks under the lock). A check that a
// change of the pages overlapped is made once more.
static int peek_history(const char *msgid)
{
    peekers.fetch_add(1);
    int r = -1;
    if (ndbm_handle *h = peek_db.load())
        for (int attempt = 0; attempt < 2 && r < 0; attempt++)
            r = nidx_peek(h, msgid);
    peekers.fetch_sub(1);
    if (r >= 0)
        unlocked_answers.fetch_add(1, std::memory_order_relaxed);
    return r;
}

long history_unlocked_answers() { return unlocked_answers.load(); }

// Reads the index leaf where a store's message-id belongs beside the lock,
// so that the store does not read it under the lock.
static void prefetch_history(const char *msgid, nidx_prefetched *pf)
{
    peekers.fetch_add(1);
    pf->page = 0;
    if (ndbm_handle *h = peek_db.load())
        nidx_prefetch(h, msgid, pf);
    peekers.fetch_sub(1);
}

static std::atomic<int> change_flag{0};
static std::atomic<int> flush_exit{0};
static std::atomic<int> flush_active{0};
static std::atomic<long> flush_tick_ms{1000};

// Copies src into dst of cap bytes, cut to fit; always NUL-terminated when cap > 0.
static void copy_bounded(char *dst, size_t cap, const char *src)
{
    if (cap == 0)
        return;
    size_t n = strlen(src);
    if (n >= cap)
        n = cap - 1;
    memmove(dst, src, n);
    dst[n] = '\0';
}

// --- Line routines -------------------------------------------------------------

long history_line_time(const char *line)
{
    if (line[0] != '<') {
        if (rec_trace)
            ksyslog(LOG_DEBUG, "Invalid ndbm line: %.20s...", line);
        return 0;
    }
    const char *p = line;
    while (*p && !is_blank(*p))
        p++;
    if (!*p)
        return 0;
    p = skip_blanks(p + 1);
    unsigned long t = 0;
    while (*p >= '0' && *p <= '9' && t < 1000000000000000UL)
        t = t * 10 + (unsigned long)(*p++ - '0');
    return (long)t;
}

void strip_trailing_blanks(char *line)
{
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r' ||
                     line[n - 1] == '\n'))
        n--;
    line[n] = '\0';
}

// --- Record-file layer -------------------------------------------------------------

void ndbm_debug(int on)
{
    rec_trace = on != 0;
    nidx_debug(on);
}

static void log_err(const char *what)
{
    ksyslog(LOG_ERR, "%s: %s", what, strerror(errno));
}

// The causes of failed stores, and the stores refused: at most one line a
// minute each, with the count of the others.
static nidx_log_window store_errors, store_refusals;

// A failed step of a store: logged with the system's error text (at most
// once a minute) and kept as the cause of the refusal.
static void store_error(ndbm_handle *h, const char *what)
{
    h->fault = what;
    nidx_log_limited(&store_errors, LOG_ERR, "%s: %s", what, strerror(errno));
}

static long record_size(ndbm_handle *h)
{
    struct stat st;
    if (fstat(fileno(h->rec), &st) < 0) {
        log_err("Stat ndbm");
        return -1;
    }
    return (long)st.st_size;
}

// A process killed in the middle of a line's write leaves a torn last line:
// a writer cuts it before the index is opened. 0 or -1 (logged).
static int cut_torn_line(ndbm_handle *h, const char *pag)
{
    long size = record_size(h);
    long keep = size < 0 ? -1 : whole_lines_end(fileno(h->rec), size);
    if (keep < 0) {
        if (size >= 0)
            log_err("Read ndbm");
        return -1;
    }
    if (keep < size) {
        ksyslog(LOG_WARNING, "%s ends in a torn line, %ld bytes cut", pag, size - keep);
        if (ftruncate(fileno(h->rec), keep) < 0) {
            log_err("Cut ndbm");
            return -1;
        }
    }
    return 0;
}

// A process killed after lines were written but before the index's header
// said so leaves lines past the header's indexed end: a writer's open
// enters the keys of those that are not in the index yet. A line whose key
// is indexed already (a duplicate) stays unindexed. 0 or -1 (logged).
static int index_tail(ndbm_handle *h, const char *pag)
{
    long size = record_size(h);
    if (size < 0)
        return -1;
    long from = (long)h->hdr.indexed_end, added = 0;
    if (from >= size)
        return 0;
    std::string key;
    long rc = nidx_scan_lines(fileno(h->rec), from, size,
                              [&](const char *k, size_t klen, long pos, long end) {
        if (klen > 0) {
            key.assign(k, klen);
            int has = nidx_haskey(h, key.c_str());
            if (has < 0)
                return false;   // a damaged index: its failure is logged, the open goes on
            if (has == 0 && nidx_addprobed(h, key.c_str(), pos) == 0)
                added++;
        }
        nidx_indexed(h, end);
        return true;
    });
    if (added > 0)
        ksyslog(LOG_WARNING, "%ld history lines of %s had no index entry, added", added, pag);
    nidx_sync(h);
    return rc < 0 ? -1 : 0;
}

ndbm_handle *ndbm_open(const char *base, int read_only)
{
    if (!base || strlen(base) + 5 > (size_t)PATH_SIZE) {
        ksyslog(LOG_ERR, "History path too long: %.80s", base ? base : "(none)");
        return nullptr;
    }
    std::string pag = std::string(base) + ".pag";
    std::string idx = std::string(base) + ".idx";
    ndbm_handle *h = new ndbm_handle;
    h->bufpos = -1;
    if (read_only) {
        h->rec = xfopen(pag.c_str(), "rb");
        if (!h->rec)
            ksyslog(LOG_ERR, "Open %s(r/o): %s", pag.c_str(), strerror(errno));
        else if (rec_trace)
            ksyslog(LOG_DEBUG, "Opened %s read-only", pag.c_str());
    } else {
        h->rec = xfopen(pag.c_str(), "r+b");
        if (!h->rec) {
            if (rec_trace)
                ksyslog(LOG_DEBUG, "Open %s(r/w): %s", pag.c_str(), strerror(errno));
            h->rec = xfopen(pag.c_str(), "w+b");
            if (!h->rec)
                ksyslog(LOG_ERR, "Create %s(r/w): %s", pag.c_str(), strerror(errno));
            else if (rec_trace)
                ksyslog(LOG_DEBUG, "Created %s read/write", pag.c_str());
        } else if (rec_trace) {
            ksyslog(LOG_DEBUG, "Opened %s read/write", pag.c_str());
        }
    }
    if (!h->rec || (!read_only && cut_torn_line(h, pag.c_str()) < 0) ||
        nidx_init(h, idx.c_str(), read_only) < 0 ||
        (!read_only && index_tail(h, pag.c_str()) < 0)) {
        nidx_exit(h);
        if (h->rec)
            fclose(h->rec);
        delete h;
        return nullptr;
    }
    return h;
}

void ndbm_close(ndbm_handle *h)
{
    if (!h) {
        if (rec_trace)
            ksyslog(LOG_DEBUG, "ndbm close: null handle");
        return;
    }
    nidx_exit(h);
    if (!h->rec) {
        if (rec_trace)
            ksyslog(LOG_DEBUG, "Trying to close unopened ndbm");
    } else if (fclose(h->rec) != 0) {
        log_err("ndbm close");
    } else if (rec_trace) {
        ksyslog(LOG_DEBUG, "ndbm closed");
    }
    delete h;
}

// The checks that a line to store must pass: 0 with its key in key
// (HISTLINE_READ bytes), or -1 after logging.
static int line_to_store(ndbm_handle *h, const char *line, const char *what, char *key)
{
    if (!h || !h->rec) {
        ksyslog(LOG_ERR, "%s ndbm: Illegal handle", what);
        return -1;
    }
    if (h->read_only) {
        ksyslog(LOG_ERR, "%s ndbm: history is read-only", what);
        return -1;
    }
    size_t len = strlen(line);
    size_t keylen = strcspn(line, " \t");
    // The line must come back whole in one read of HISTLINE_READ bytes.
    if (keylen == 0 || len + 2 > (size_t)HISTLINE_READ || strchr(line, '\n')) {
        ksyslog(LOG_ERR, "%s ndbm: bad or too long line for %.80s", what, line);
        return -1;
    }
    memcpy(key, line, keylen);
    key[keylen] = '\0';
    return 0;
}

// The position at which the next line will be appended, or -1 (logged).
// Known between stores: no seek, no size query.
static long end_position(ndbm_handle *h)
{
    if (!h->at_end) {
        if (fseek(h->rec, 0, SEEK_END) != 0) {
            store_error(h, "Seek to ndbm end");
            return -1;
        }
        h->endpos = ftell(h->rec);
        if (h->endpos < 0) {
            store_error(h, "Get dbm size");
            return -1;
        }
        h->at_end = true;
    }
    if ((uint64_t)h->endpos > NIDX_MAX_POS) {
        h->fault = "the record file is full";
        return -1;
    }
    return h->endpos;
}

// Writes line and its line feed at the end (after end_position) in one
// positioned write, past the stream (which never buffers an append, and
// whose position a positioned write leaves alone): 0, or -1 after logging
// (cut_line removes what got out).
static int append_line(ndbm_handle *h, const char *line)
{
    char out[HISTLINE_READ];
    size_t len = strlen(line);   // line_to_store: len + 2 <= HISTLINE_READ
    memcpy(out, line, len);
    out[len] = '\n';
    if (write_all(fileno(h->rec), out, len + 1, h->endpos) < 0) {
        store_error(h, "ndbm write");
        return -1;
    }
    h->endpos += (long)len + 1;
    return 0;
}

// Cuts the record file back to pos, removing a line appended there.
static void cut_line(ndbm_handle *h, long pos)
{
    clearerr(h->rec);
    h->at_end = false;
    h->bufpos = -1;
    nidx_forget_from(h, pos);
    if (ftruncate(fileno(h->rec), pos) != 0)
        log_err("Cut ndbm");
}

int ndbm_store(ndbm_handle *h, const char *line)
{
    char key[HISTLINE_READ];
    if (line_to_store(h, line, "Store", key) < 0)
        return -1;
    h->fault = nullptr;
    long pos = end_position(h);
    if (pos < 0)
        return -1;
    // The line goes out first and its key after it, so that a failure of
    // either leaves neither: the line is cut off again. A process killed
    // between the two leaves a line without a key, which the next writer's
    // open indexes. Comparisons read other lines by positioned reads, which
    // leave the stream where it is. The key is entered where the search for
    // it ended: one descent of the tree per store.
    int has = nidx_haskey(h, key);
    if (has != 0) {
        if (has < 0 && !h->fault)
            h->fault = "the history index could not be searched";
        if (rec_trace)
            ksyslog(LOG_DEBUG, "Store ndbm: %.80s not stored", key);
        return -1;
    }
    nidx_remember(h, pos, key, strlen(key));   // a cut forgets it again
    if (append_line(h, line) < 0 || nidx_addprobed(h, key, pos) < 0) {
        if (!h->fault)
            h->fault = "the key was entered meanwhile";
        cut_line(h, pos);
        return -1;
    }
    nidx_indexed(h, h->endpos);
    return 0;
}

// Gets the line at pos into the record buffer (usually already there from the
// index's last comparison). 0 or -1 (logged).
static int record_line(ndbm_handle *h, long pos, const char *seek_what)
{
    if (h->bufpos == pos)
        return 0;
    ksyslog(LOG_INFO, "Re-reading record %ld", pos);
    return ndbm_readrecord(h, pos, seek_what);
}

int ndbm_fetch(ndbm_handle *h, const char *key, char *buf, size_t cap)
{
    if (!h || !h->rec) {
        ksyslog(LOG_ERR, "Fetch ndbm: NULL handle");
        return -1;
    }
    long pos = nidx_getkey(h, key);
    if (pos < 0)
        return -1;
    if (!buf)
        return 0;
    if (record_line(h, pos, "Seek ndbm") < 0)
        return -1;
    const char *p = h->recbuf + strcspn(h->recbuf, " \t");
    copy_bounded(buf, cap, *p ? p + 1 : p);
    return 0;
}

int ndbm_replace(ndbm_handle *h, const char *line)
{
    char key[HISTLINE_READ];
    if (line_to_store(h, line, "Replace", key) < 0)
        return -1;
    uint32_t page;
    int slot;
    h->fault = nullptr;
    long old = nidx_findkey(h, key, &page, &slot);
    if (old < 0 || record_line(h, old, "Seek ndbm") < 0)
        return -1;
    size_t oldlen = strlen(h->recbuf);
    long pos = end_position(h);
    if (pos < 0)
        return -1;
    // The new line is appended and indexed before the old one loses its key,
    // so that the entry always names a line that begins with its key (the
    // tree compares keys by reading those lines). A process killed between
    // the steps leaves the old line in force or a second line of the key.
    nidx_remember(h, pos, key, strlen(key));
    if (append_line(h, line) < 0 || nidx_setpos(h, page, slot, pos) < 0) {
        if (!h->fault)
            h->fault = "the entry could not be moved";
        cut_line(h, pos);
        return -1;
    }
    nidx_indexed(h, h->endpos);
    // The old line becomes blanks over its whole length, key included: it
    // has no arrival time, so the time-ordered reads pass over it.
    std::string blanks(oldlen, ' ');
    h->at_end = false;
    h->bufpos = -1;
    if (fseek(h->rec, old, SEEK_SET) != 0 || fwrite(blanks.data(), 1, oldlen, h->rec) != oldlen) {
        log_err("Write ndbm");
        clearerr(h->rec);
    }
    h->wpending = true;
    return 0;
}

int ndbm_cancel(ndbm_handle *h, const char *key, char *buf, size_t cap)
{
    if (!h || !h->rec) {
        ksyslog(LOG_ERR, "Cancel ndbm: NULL handle");
        return -1;
    }
    if (h->read_only) {
        ksyslog(LOG_ERR, "Cancel ndbm: history is read-only");
        return -1;
    }
    long pos = nidx_getkey(h, key);
    if (pos < 0 || record_line(h, pos, "Seek dbm") < 0)
        return -1;
    char *line = h->recbuf;
    size_t len = strlen(line);
    char *p = line + strcspn(line, " \t");
    while (is_blank(*p))
        p++;
    if (!*p) {
        if (rec_trace)
            ksyslog(LOG_DEBUG, "Already canceled (old): %s", key);
        return -1;
    }
    while (*p && *p != '~' && !is_blank(*p))   // arrival time stays
        p++;
    if (*p == '~')
        while (*p && !is_blank(*p))             // expiry and posting times
            *p++ = ' ';
    while (is_blank(*p))
        p++;
    if (!*p) {
        if (rec_trace)
            ksyslog(LOG_DEBUG, "Already canceled (new): %s", key);
        return -1;
    }
    if (*p >= '0' && *p <= '9') {               // size
        while (*p && !is_blank(*p))
            *p++ = ' ';
        while (is_blank(*p))
            p++;
    }
    size_t n = 0;
    while (*p && !is_blank(*p)) {               // path list
        if (buf && n + 1 < cap)
            buf[n++] = *p;
        *p++ = ' ';
    }
    if (buf && cap > 0)
        buf[n] = '\0';
    for (; *p; p++)
        *p = ' ';
    // Written back over its old text, without the line feed.
    h->at_end = false;
    if (fseek(h->rec, pos, SEEK_SET) != 0) {
        h->bufpos = -1;
        log_err("Seek ndbm");
        return -1;
    }
    h->wpending = true;
    if (fwrite(line, 1, len, h->rec) != len) {
        h->bufpos = -1;
        log_err("Write ndbm");
        clearerr(h->rec);
        return -1;
    }
    return 0;
}

// Reads the next line into line (HISTLINE_READ bytes): 0, or -1 at the end or on error.
static int read_line(FILE *f, char *line)
{
    if (fgets(line, HISTLINE_READ, f))
        return 0;
    clearerr(f);
    return -1;
}

long ndbm_first(ndbm_handle *h, long t, char *buf, size_t cap)
{
    if (!h || !h->rec) {
        ksyslog(LOG_ERR, "First ndbm: NULL handle");
        return -1;
    }
    h->at_end = false;   // the scan moves the stream
    char line[HISTLINE_READ];   // the record buffer and its line stay as they are
    unsigned long ut = (unsigned long)t;
    if (fseek(h->rec, 0, SEEK_END) != 0) {
        log_err("Seek ndbm end");
        return -1;
    }
    long hi = ftell(h->rec), lo = 0;
    if (hi < 0) {
        log_err("Query ndbm position");
        return -1;
    }
    for (;;) {
        long mid = (lo + hi) / 2;
        if (fseek(h->rec, mid, SEEK_SET) != 0) {
            log_err("Seek ndbm");
            return -1;
        }
        if (read_line(h->rec, line) < 0) {   // the rest of the line that holds mid
            ksyslog(LOG_ERR, "%s: %s", "Read ndbm", "end of file");
            return -1;
        }
        long pos = ftell(h->rec);
        if (pos < 0) {
            log_err("Query ndbm position");
            return -1;
        }
        unsigned long tm = 0;
        while (pos < hi) {
            if (read_line(h->rec, line) < 0) {
                if (rec_trace)
                    ksyslog(LOG_DEBUG, "%s", "Read ndbm");
                return -1;
            }
            tm = (unsigned long)history_line_time(line);
            if (tm != 0)
                break;
            pos = ftell(h->rec);
            if (pos < 0) {
                log_err("Query ndbm position");
                return -1;
            }
        }
        if (pos >= hi)
            break;
        if (ut > tm)
            lo = pos;
        else
            hi = pos;
    }
    // No line with an arrival time starts between mid and hi: scan from lo.
    if (fseek(h->rec, lo, SEEK_SET) != 0) {
        log_err("Seek ndbm");
        return -1;
    }
    for (;;) {
        long start = ftell(h->rec);
        if (start < 0 || start > hi)
            return -1;
        if (read_line(h->rec, line) < 0) {
            if (rec_trace)
                ksyslog(LOG_DEBUG, "%s", "Read ndbm");
            return -1;
        }
        // Lines without an arrival time (not beginning with "<") are passed over.
        unsigned long tm = (unsigned long)history_line_time(line);
        if (tm != 0 && tm >= ut)
            break;
    }
    long after = ftell(h->rec);
    strip_trailing_blanks(line);
    copy_bounded(buf, cap, line);
    return after;
}

// Moves the stream to pos for the time-ordered reads: 0, or -1 (logged).
static int seek_lines(ndbm_handle *h, long pos, const char *what)
{
    if (!h || !h->rec) {
        ksyslog(LOG_ERR, "%s ndbm: NULL handle", what);
        return -1;
    }
    h->at_end = false;   // the scan moves the stream
    if (pos < 0 || fseek(h->rec, pos, SEEK_SET) != 0) {
        log_err("Seek ndbm");
        return -1;
    }
    return 0;
}

// Reads on to the next line that has an arrival time, stripped, into line
// (HISTLINE_READ bytes): the position after it, or -1 at the end.
static long next_timed_line(ndbm_handle *h, char *line)
{
    do {
        if (read_line(h->rec, line) < 0)
            return -1;
    } while (history_line_time(line) == 0);
    long after = ftell(h->rec);
    strip_trailing_blanks(line);
    return after;
}

long ndbm_next(ndbm_handle *h, long pos, char *buf, size_t cap)
{
    if (seek_lines(h, pos, "Next") < 0)
        return -1;
    char line[HISTLINE_READ];
    long after = next_timed_line(h, line);
    if (after >= 0)
        copy_bounded(buf, cap, line);
    return after;
}

long ndbm_next_many(ndbm_handle *h, long pos, std::string *out, int most)
{
    if (seek_lines(h, pos, "Next") < 0)
        return -1;
    char line[HISTLINE_READ];
    long last = -1;
    for (int n = 0; n < most; n++) {
        long after = next_timed_line(h, line);
        if (after < 0)
            break;
        out->append(line);
        out->push_back('\n');
        last = after;
    }
    return last;
}

int ndbm_flush(ndbm_handle *h)
{
    if (!h || !h->rec) {
        if (rec_trace)
            ksyslog(LOG_DEBUG, "Flush: Illegal ndbm handle");
        return -1;
    }
    h->wpending = false;
    if (fflush(h->rec) != 0) {
        log_err("ndbm flush");
        return -1;
    }
    nidx_sync(h);   // the index's header: how far the record file is indexed
    if (rec_trace)
        ksyslog(LOG_ERR, "ndbm flushed");
    return 0;
}

// --- Flushing thread ------------------------------------------------------------

// Sleeps one tick in short slices, so that a stop request is seen quickly.
static void sleep_tick()
{
    long left = flush_tick_ms.load();
    while (left > 0 && !flush_exit.load()) {
        long slice = left < 50 ? left : 50;
        ms_sleep(slice);
        left -= slice;
    }
}

static void flush_timer(void *)
{
    flush_active = 1;
    bool pending = false;
    int idle = 0;
    for (;;) {
        sleep_tick();
        if (flush_exit.load()) {
            flush_active = 0;
            return;
        }
        if (change_flag.exchange(0)) {
            pending = true;
            idle = 0;
            continue;
        }
        if (!pending || ++idle < 10)
            continue;
        if (request_mutex(&history_mutex, 0) == 0) {   // never wait for the lock
            idle = 0;
            change_flag = 0;
            ndbm_flush(db);
            release_mutex(history_mutex);
            pending = false;
        }
    }
}

void history_flush_tick(long ms) { flush_tick_ms = ms > 0 ? ms : 1; }

void start_history_flushing()
{
    change_flag = 0;
    flush_exit = 0;
    flush_active = 0;
    if (start_thread(flush_timer, nullptr, MIN_THREAD_STACK) == 0)
        for (int i = 0; i < 1000 && !flush_active.load(); i++)
            ms_sleep(10);
    if (!flush_active.load())
        ksyslog(LOG_ERR, "Can't create history flushing timer");
}

void stop_history_flushing()
{
    flush_exit = 1;
    for (int i = 0; i < 1000 && flush_active.load(); i++)
        ms_sleep(10);
    if (flush_active.load())
        ksyslog(LOG_ERR, "Can't destroy history flushing timer");
    change_flag = 0;
    flush_exit = 0;
    flush_active = 0;
}

// --- History layer ---------------------------------------------------------------

// "<...>" without blanks or control characters.
static bool valid_msgid(const char *id)
{
    size_t n = id ? strlen(id) : 0;
    if (n < 3 || id[0] != '<' || id[n - 1] != '>')
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)id[i];
        if (c <= ' ' || c == 0x7f)
            return false;
    }
    return true;
}

// A copy of outside text safe to log: control characters shown as "?".
static std::string loggable(const char *s)
{
    std::string out;
    for (; s && *s && out.size() < 100; s++)
        out += ((unsigned char)*s < ' ' || *s == 0x7f) ? '?' : *s;
    return out;
}

int init_history(const char *base, int read_only)
{
    if (db)
        return reopen_history(base, read_only);
    if (history_mutex == -1) {
        history_mutex = create_mutex();
        if (history_mutex == -1)
            return -1;
    }
    db = ndbm_open(base, read_only);
    show_db();
    if (db && !read_only)
        start_history_flushing();
    return db ? 0 : -1;
}

int reopen_history(const char *base, int read_only)
{
    stop_history_flushing();
    mutex_lock lk(&history_mutex, WAIT_REOPEN);
    if (!lk.ok())
        return db ? 0 : -1;
    hide_db();
    ndbm_close(db);
    db = ndbm_open(base, read_only);
    show_db();
    if (db && !read_only)
        start_history_flushing();
    return db ? 0 : -1;
}

int exit_history()
{
    if (!db && history_mutex == -1)
        return 0;   // closed already (a pause, or an earlier end)
    stop_history_flushing();
    mutex_lock lk(&history_mutex, WAIT_EXIT);
    if (!lk.ok() && history_mutex != -1) {
        // Another thread holds the history: closing under it would pull the
        // handle away mid-operation.
        ksyslog(LOG_ERR, "History busy, not closed");
        return -1;
    }
    hide_db();
    ndbm_close(db);
    db = nullptr;
    lk.release();
    if (history_mutex != -1)
        destroy_mutex(history_mutex);
    history_mutex = -1;
    return 0;
}

// Formats an entry's line into line (HISTLINE_BUILD bytes): 0, or -1 after
// logging. Needs no lock: stores format before they take it.
static int format_entry(char *line, const char *msgid, long arrival, long expiry, long posted,
                        long size, const char *pathlist)
{
    int n = expiry != 0
                ? snprintf(line, HISTLINE_BUILD, "%s %ld~%ld~%ld %ld %s", msgid, arrival,
                           expiry, posted, size, pathlist)
                : snprintf(line, HISTLINE_BUILD, "%s %ld~-~%ld %ld %s", msgid, arrival,
                           posted, size, pathlist);
    if (n < 0 || n + 2 > HISTLINE_READ) {
        ksyslog(LOG_ERR, "History line too long for %.80s", msgid);
        return -1;
    }
    return 0;
}

// A store that failed for another cause than a message-id already
// present: logged at most once a minute, with the count of the others.
static void refused(const char *msgid)
{
    if (db && db->fault)
        nidx_log_limited(&store_refusals, LOG_ERR,
                         "History entry of %s refused: %s (index of %ld pages)",
                         loggable(msgid).c_str(), db->fault, nidx_pages(db));
}

static bool valid_entry(const char *msgid, const char *pathlist)
{
    if (valid_msgid(msgid) && valid_path_list(pathlist))
        return true;
    ksyslog(LOG_ERR, "Invalid history entry refused: %s %s", loggable(msgid).c_str(),
            loggable(pathlist).c_str());
    return false;
}

int addhistentry(const char *msgid, long arrival, long expiry, long posted, long size,
                 const char *pathlist)
{
    if (!pathlist)
        pathlist = "";
    char line[HISTLINE_BUILD];
    if (!valid_entry(msgid, pathlist) ||
        format_entry(line, msgid, arrival, expiry, posted, size, pathlist) < 0)
        return -1;
    nidx_prefetched leaf;
    prefetch_history(msgid, &leaf);
    mutex_lock lk(&history_mutex, WAIT_ADD);
    if (!lk.ok())
        return -1;
    nidx_install(db, &leaf);
    int rc = ndbm_store(db, line);
    if (rc == 0)
        change_flag = 1;
    else
        refused(msgid);
    return rc;
}

// Skips the times and the size of a fetched text: the path list, or NULL.
static const char *after_two_fields(const char *text)
{
    const char *p = skip_blanks(text);
    p = skip_blanks(skip_word(p));
    p = skip_blanks(skip_word(p));
    return *p ? p : nullptr;
}

int replacehistentry(const char *msgid, const char *old_pathlist, long arrival, long expiry,
                     long posted, long size, const char *pathlist)
{
    if (!pathlist)
        pathlist = "";
    char line[HISTLINE_BUILD];
    if (!old_pathlist || !*old_pathlist || !valid_entry(msgid, pathlist) ||
        format_entry(line, msgid, arrival, expiry, posted, size, pathlist) < 0)
        return -1;
    mutex_lock lk(&history_mutex, WAIT_ADD);
    if (!lk.ok() || ndbm_fetch(db, msgid, histline, sizeof histline) < 0)
        return -1;
    // Only the entry as the caller saw it is replaced: another connection
    // may have replaced or cancelled it since.
    const char *p = after_two_fields(histline);
    size_t n = strlen(old_pathlist);
    if (!p || strncmp(p, old_pathlist, n) != 0 || (p[n] && !is_blank(p[n])))
        return -1;
    int rc = ndbm_replace(db, line);
    if (rc == 0)
        change_flag = 1;
    else
        refused(msgid);
    return rc;
}

// The path list of msgid's line into *list: true when there is one; false
// when absent, cancelled, without path list, or on lock failure.
static bool fetch_list(const char *msgid, int wait, std::string *list)
{
    char copy[HISTLINE_BUILD];
    {
        mutex_lock lk(&history_mutex, wait);
        if (!lk.ok() || ndbm_fetch(db, msgid, histline, sizeof histline) < 0)
            return false;
        memcpy(copy, histline, sizeof copy);
    }
    const char *p = after_two_fields(copy);
    if (!p)
        return false;
    list->assign(p, strcspn(p, " \t"));
    return true;
}

// The references of msgid's path list (those before an entry that is
// refused) into *refs: 1 when there is one at least, else 0.
static int fetch_refs(const char *msgid, int wait, std::vector<spool_ref> *refs)
{
    refs->clear();
    std::string list;
    if (fetch_list(msgid, wait, &list))
        parse_path_list(list.c_str(), refs);
    return refs->empty() ? 0 : 1;
}

// The files of a path list joined by sep into buf (cap bytes, cut to fit).
static void put_files(const char *list, char sep, char *buf, size_t cap)
{
    std::string out;
    for (const std::string &file : path_list_files(list)) {
        if (!out.empty())
            out += sep;
        out += file;
    }
    copy_bounded(buf, cap, out.c_str());
}

int gethistart(const char *msgid, const char *prefix, char *buf, size_t cap)
{
    if (!msgid)
        return 0;
    if (!buf) {
        int known = peek_history(msgid);
        if (known >= 0)
            return known;
        mutex_lock lk(&history_mutex, WAIT_GET);
        return lk.ok() && ndbm_fetch(db, msgid, nullptr, 0) == 0 ? 1 : 0;
    }
    std::string list;
    if (!fetch_list(msgid, WAIT_GET, &list))
        return 0;
    std::vector<std::string> files = path_list_files(list.c_str());
    if (files.empty())
        return 0;
    const std::string &rel = files[0];
    size_t plen = prefix ? strlen(prefix) : 0;
    if (plen >= cap || cap - plen < 1 + rel.size() + 1) {
        ksyslog(LOG_ERR, "Article path too long for %.80s", msgid);
        return 0;
    }
    if (plen)
        memcpy(buf, prefix, plen);
    buf[plen] = '/';
    memcpy(buf + plen + 1, rel.c_str(), rel.size() + 1);
    return 1;
}

int firsthistref(const char *msgid, spool_ref *first)
{
    std::vector<spool_ref> refs;
    if (!msgid || fetch_refs(msgid, WAIT_GET, &refs) != 1)
        return 0;
    *first = std::move(refs[0]);
    return 1;
}

int histrefs_byid(const char *msgid, std::vector<spool_ref> *refs)
{
    refs->clear();
    return msgid ? fetch_refs(msgid, WAIT_PATHLIST, refs) : 0;
}

int pathlistbyid(const char *msgid, char *buf, size_t cap)
{
    if (!msgid || !buf || cap == 0)
        return 0;
    std::string list;
    fetch_list(msgid, WAIT_PATHLIST, &list);
    put_files(list.c_str(), ' ', buf, cap);
    return buf[0] ? 1 : 0;
}

// Cancels msgid's line in place: 0 with its path list as it stood in list
// (HISTLINE_BUILD bytes), -1 otherwise.
static int cancel_line(const char *msgid, char *list)
{
    size_t n = msgid ? strlen(msgid) : 0;
    if (n < 2 || msgid[0] != '<' || msgid[n - 1] != '>')
        return -1;
    mutex_lock lk(&history_mutex, WAIT_CANCEL);
    if (!lk.ok() || ndbm_cancel(db, msgid, list, HISTLINE_BUILD) != 0)
        return -1;
    change_flag = 1;
    return 0;
}

int cancelhistrefs(const char *msgid, std::vector<spool_ref> *refs)
{
    refs->clear();
    char list[HISTLINE_BUILD];
    if (cancel_line(msgid, list) != 0)
        return -1;
    parse_path_list(list, refs);
    return 0;
}

int cancelhistart(const char *msgid, char *buf, size_t cap)
{
    char list[HISTLINE_BUILD];
    if (cancel_line(msgid, list) != 0)
        return -1;
    if (buf)
        put_files(list, ',', buf, cap);
    return 0;
}

long firsthist(long t, char *buf, size_t cap)
{
    mutex_lock lk(&history_mutex, WAIT_FIRST);
    if (!lk.ok())
        return -1;
    if (hist_trace)
        ksyslog(LOG_DEBUG, "Binary search history for time >= %ld", t);
    return ndbm_first(db, t, buf, cap);
}

long nexthist(long pos, char *buf, size_t cap)
{
    mutex_lock lk(&history_mutex, WAIT_NEXT);
    if (!lk.ok())
        return -1;
    return ndbm_next(db, pos, buf, cap);
}

long nexthist_many(long pos, std::string *out, int most)
{
    if (!out || most <= 0)
        return -1;
    mutex_lock lk(&history_mutex, WAIT_NEXT);
    if (!lk.ok())
        return -1;
    return ndbm_next_many(db, pos, out, most);
}

long histline_byid(const char *msgid, char *buf, size_t cap)
{
    if (!msgid || !buf || cap == 0)
        return -1;
    mutex_lock lk(&history_mutex, WAIT_GET);
    if (!lk.ok() || !db)
        return -1;
    long pos = nidx_getkey(db, msgid);
    if (pos < 0 || record_line(db, pos, "Seek ndbm") < 0)
        return -1;
    copy_bounded(buf, cap, db->recbuf);
    strip_trailing_blanks(buf);
    return pos;
}

void set_history_cache(long long bytes) { nidx_cache_budget(bytes); }

int debug_history(int on)
{
    hist_trace = on != 0;
    ndbm_debug(on);
    return on;
}
