// History store: the process's one history database (histdb.h: the record
// file base + ".pag" and its index base + ".idx"), guarded by history_mutex
// with the line buffer (presence checks read the index beside it), the
// formatting and parsing of its lines, and the thread that flushes the record
// stream after ten idle seconds. Callers get copies, never pointers.
#include "newsdb/history.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "newsdb/histdb.h"
#include "newsdb/histindex.h"
#include "newsdb/histrec.h"
#include "support/bytes.h"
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

static history_db *db = nullptr;
static mutex_handle history_mutex = -1;
static char histline[HISTLINE_BUILD];   // built and fetched lines, under history_mutex
static bool hist_trace = false;         // history switch

// Presence checks run beside the lock (peek_history) on the pages in
// memory, which the index guards with its own change count. peek_idx is the
// index a check may read; who closes it first waits until no check is in it.
static std::atomic<int> peekers{0};
static std::atomic<nidx_index *> peek_idx{nullptr};

// Makes db unreadable to the presence checks (under the lock): none is
// inside it when this returns.
static void hide_db()
{
    peek_idx.store(nullptr);
    while (peekers.load() != 0)
        sched_yield();
}

static void show_db()
{
    peek_idx.store(db && !hdb_read_only(db) ? hdb_index(db) : nullptr);
}

static std::atomic<long> unlocked_answers{0};   // checks answered without the lock

// Whether the history holds msgid, without the lock: 1, 0, or -1 when the
// check could not tell (the caller asks under the lock). A check that a
// change of the pages overlapped is made once more.
static int peek_history(const char *msgid)
{
    peekers.fetch_add(1);
    int r = -1;
    if (nidx_index *x = peek_idx.load())
        for (int attempt = 0; attempt < 2 && r < 0; attempt++)
            r = nidx_peek(x, msgid);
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
    if (nidx_index *x = peek_idx.load())
        nidx_prefetch(x, msgid, pf);
    peekers.fetch_sub(1);
}

static std::atomic<int> change_flag{0};
static std::atomic<int> flush_exit{0};
static std::atomic<int> flush_active{0};
static std::atomic<long> flush_tick_ms{1000};
// The thread's sleep and its end, which a stop waits for: flush_exit and
// flush_active change under flush_wake_mutex, and each change is told.
static std::mutex flush_wake_mutex;
static std::condition_variable flush_wake;

// --- Flushing thread ------------------------------------------------------------

// Sleeps one tick, or until a stop is asked for.
static void sleep_tick()
{
    std::unique_lock<std::mutex> lk(flush_wake_mutex);
    flush_wake.wait_for(lk, std::chrono::milliseconds(flush_tick_ms.load()),
                        [] { return flush_exit.load() != 0; });
}

static void flush_timer(void *)
{
    bool pending = false;
    int idle = 0;
    for (;;) {
        sleep_tick();
        if (flush_exit.load()) {
            // Told under the lock: the stop, and whatever ends after it,
            // goes on only once the thread is done with the condition.
            std::lock_guard<std::mutex> lk(flush_wake_mutex);
            flush_active = 0;
            flush_wake.notify_all();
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
            hdb_flush(db);
            release_mutex(history_mutex);
            pending = false;
        }
    }
}

void history_flush_tick(long ms) { flush_tick_ms = ms > 0 ? ms : 1; }

// The thread counts as active from before it is made (it clears the flag as
// it ends), so that the opening need not wait for its first step and a stop
// that comes before that step still waits for it.
static void start_history_flushing()
{
    change_flag = 0;
    flush_exit = 0;
    flush_active = 1;
    if (start_thread(flush_timer, nullptr, MIN_THREAD_STACK) != 0) {
        flush_active = 0;
        ksyslog(LOG_ERR, "Can't create history flushing timer");
    }
}

static void stop_history_flushing()
{
    {
        std::unique_lock<std::mutex> lk(flush_wake_mutex);
        flush_exit = 1;
        flush_wake.notify_all();
        flush_wake.wait_for(lk, std::chrono::seconds(10), [] { return flush_active.load() == 0; });
    }
    if (flush_active.load())
        ksyslog(LOG_ERR, "Can't destroy history flushing timer");
    change_flag = 0;
    flush_exit = 0;
    flush_active = 0;
}

// --- History layer ---------------------------------------------------------------

// Whether one of the 8 bytes of w is a blank, a control character or DEL.
static inline bool word_has_blank_or_control(uint64_t w)
{
    return word_has_byte_below(w, 0x21) || word_has_byte(w, 0x7f);
}

// "<...>" without blanks or control characters: true with its length in *len.
// Its bytes are checked 8 at a time, the last 8 overlapping the others.
static bool valid_msgid(const char *id, size_t *len)
{
    size_t n = id ? strlen(id) : 0;
    *len = n;
    if (n < 3 || id[0] != '<' || id[n - 1] != '>')
        return false;
    if (n < 8) {
        for (size_t i = 1; i + 1 < n; i++) {
            unsigned char c = (unsigned char)id[i];
            if (c <= ' ' || c == 0x7f)
                return false;
        }
        return true;
    }
    uint64_t w;
    for (size_t i = 0; i + 8 < n; i += 8) {
        memcpy(&w, id + i, 8);
        if (word_has_blank_or_control(w))
            return false;
    }
    memcpy(&w, id + n - 8, 8);
    return !word_has_blank_or_control(w);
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
    db = hdb_open(base, read_only);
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
    hdb_close(db);
    db = hdb_open(base, read_only);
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
    hdb_close(db);
    db = nullptr;
    lk.release();
    if (history_mutex != -1)
        destroy_mutex(history_mutex);
    history_mutex = -1;
    return 0;
}

// Formats an entry's line into line (HISTLINE_BUILD bytes), of a message-id
// of id_len characters: its length, or -1 after logging. Needs no lock:
// stores format before they take it.
static int format_entry(char *line, const char *msgid, size_t id_len, long arrival, long expiry,
                        long posted, long size, const char *pathlist)
{
    // "%s %ld~%ld~%ld %ld %s", the expiry "-" when there is none; written
    // piece by piece where it surely fits the buffer, else through snprintf,
    // which cuts it.
    size_t list_len = strlen(pathlist);
    int n;
    if (id_len + list_len + 4 * (size_t)HISTLINE_NUMBER + 6 < (size_t)HISTLINE_BUILD) {
        char *p = line, *end = line + HISTLINE_BUILD;
        memcpy(p, msgid, id_len);
        p += id_len;
        *p++ = ' ';
        p = std::to_chars(p, end, arrival).ptr;
        *p++ = '~';
        if (expiry != 0)
            p = std::to_chars(p, end, expiry).ptr;
        else
            *p++ = '-';
        *p++ = '~';
        p = std::to_chars(p, end, posted).ptr;
        *p++ = ' ';
        p = std::to_chars(p, end, size).ptr;
        *p++ = ' ';
        memcpy(p, pathlist, list_len + 1);
        n = (int)(p - line + list_len);
    } else {
        n = expiry != 0 ? snprintf(line, HISTLINE_BUILD, "%s %ld~%ld~%ld %ld %s", msgid, arrival,
                                   expiry, posted, size, pathlist)
                        : snprintf(line, HISTLINE_BUILD, "%s %ld~-~%ld %ld %s", msgid, arrival,
                                   posted, size, pathlist);
    }
    if (n < 0 || n + 2 > HISTLINE_READ) {
        ksyslog(LOG_ERR, "History line too long for %.80s", msgid);
        return -1;
    }
    return n;
}

// A store that failed for another cause than a message-id already
// present: logged at most once a minute, with the count of the others.
static nidx_log_window store_refusals;

static void refused(const char *msgid)
{
    if (db && hdb_fault(db))
        nidx_log_limited(&store_refusals, LOG_ERR,
                         "History entry of %s refused: %s (index of %ld pages)",
                         loggable(msgid).c_str(), hdb_fault(db), nidx_pages(hdb_index(db)));
}

// Whether the entry may be stored, with the message-id's length in *id_len.
static bool valid_entry(const char *msgid, const char *pathlist, size_t *id_len)
{
    if (valid_msgid(msgid, id_len) && valid_path_list(pathlist))
        return true;
    ksyslog(LOG_ERR, "Invalid history entry refused: %s %s", loggable(msgid).c_str(),
            loggable(pathlist).c_str());
    return false;
}

int history_add(const char *msgid, long arrival, long expiry, long posted, long size,
                const char *pathlist)
{
    if (!pathlist)
        pathlist = "";
    char line[HISTLINE_BUILD];
    size_t id_len;
    int len;
    if (!valid_entry(msgid, pathlist, &id_len) ||
        (len = format_entry(line, msgid, id_len, arrival, expiry, posted, size, pathlist)) < 0)
        return -1;
    nidx_prefetched leaf;
    prefetch_history(msgid, &leaf);
    mutex_lock lk(&history_mutex, WAIT_ADD);
    if (!lk.ok())
        return -1;
    if (db)
        nidx_install(hdb_index(db), &leaf);
    // The line is made of a valid message-id, numbers and a valid path
    // list: its key is the message-id, and it holds no line feed.
    int rc = hdb_store_built(db, msgid, id_len, line, (size_t)len);
    if (db)
        nidx_install(hdb_index(db), nullptr);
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

int history_replace(const char *msgid, const char *old_pathlist, long arrival, long expiry,
                    long posted, long size, const char *pathlist)
{
    if (!pathlist)
        pathlist = "";
    char line[HISTLINE_BUILD];
    size_t id_len;
    if (!old_pathlist || !*old_pathlist || !valid_entry(msgid, pathlist, &id_len) ||
        format_entry(line, msgid, id_len, arrival, expiry, posted, size, pathlist) < 0)
        return -1;
    mutex_lock lk(&history_mutex, WAIT_ADD);
    if (!lk.ok() || hdb_fetch(db, msgid, histline, sizeof histline) < 0)
        return -1;
    // Only the entry as the caller saw it is replaced: another connection
    // may have replaced or cancelled it since.
    const char *p = after_two_fields(histline);
    size_t n = strlen(old_pathlist);
    if (!p || strncmp(p, old_pathlist, n) != 0 || (p[n] && !is_blank(p[n])))
        return -1;
    int rc = hdb_replace(db, line);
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
        // Fetched straight into the caller's copy: the shared line is not needed.
        mutex_lock lk(&history_mutex, wait);
        if (!lk.ok() || hdb_fetch(db, msgid, copy, sizeof copy) < 0)
            return false;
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

// The files of a path list joined by blanks into buf (cap bytes, cut to fit).
static void put_files(const char *list, char *buf, size_t cap)
{
    std::string out;
    for (const std::string &file : path_list_files(list)) {
        if (!out.empty())
            out += ' ';
        out += file;
    }
    copy_bounded(buf, cap, out.c_str());
}

int history_has(const char *msgid)
{
    if (!msgid)
        return 0;
    int known = peek_history(msgid);
    if (known >= 0)
        return known;
    mutex_lock lk(&history_mutex, WAIT_GET);
    return lk.ok() && hdb_fetch(db, msgid, nullptr, 0) == 0 ? 1 : 0;
}

int history_first_ref(const char *msgid, spool_ref *first)
{
    std::string list;
    return msgid && fetch_list(msgid, WAIT_GET, &list) && parse_first_ref(list.c_str(), first)
               ? 1
               : 0;
}

int history_refs(const char *msgid, std::vector<spool_ref> *refs)
{
    refs->clear();
    return msgid ? fetch_refs(msgid, WAIT_PATHLIST, refs) : 0;
}

int history_paths(const char *msgid, char *buf, size_t cap)
{
    if (!msgid || !buf || cap == 0)
        return 0;
    std::string list;
    fetch_list(msgid, WAIT_PATHLIST, &list);
    put_files(list.c_str(), buf, cap);
    return buf[0] ? 1 : 0;
}

static bool same_refs(const std::vector<spool_ref> &a, const std::vector<spool_ref> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].number != b[i].number || a[i].group != b[i].group)
            return false;
    return true;
}

int history_cancel(const char *msgid, const std::vector<spool_ref> &expect)
{
    size_t n = msgid ? strlen(msgid) : 0;
    if (n < 2 || msgid[0] != '<' || msgid[n - 1] != '>')
        return -1;
    std::vector<spool_ref> refs;
    mutex_lock lk(&history_mutex, WAIT_CANCEL);
    if (!lk.ok() || hdb_fetch(db, msgid, histline, sizeof histline) < 0)
        return -1;
    // A cancelled line keeps its arrival alone: the cancel below refuses it.
    if (*skip_blanks(skip_word(skip_blanks(histline)))) {
        if (const char *p = after_two_fields(histline))
            parse_path_list(p, &refs);
        if (!same_refs(refs, expect))
            return 1;
    }
    if (hdb_cancel(db, msgid, nullptr, 0) != 0)
        return -1;
    change_flag = 1;
    return 0;
}

long history_first(long t, char *buf, size_t cap)
{
    mutex_lock lk(&history_mutex, WAIT_FIRST);
    if (!lk.ok())
        return -1;
    if (hist_trace)
        ksyslog(LOG_DEBUG, "Binary search history for time >= %ld", t);
    return hdb_first(db, t, buf, cap);
}

long history_next_lines(long pos, std::string *out, int most)
{
    if (!out || most <= 0)
        return -1;
    mutex_lock lk(&history_mutex, WAIT_NEXT);
    if (!lk.ok())
        return -1;
    return hdb_next_lines(db, pos, out, most);
}

long history_line(const char *msgid, char *buf, size_t cap)
{
    if (!msgid || !buf || cap == 0)
        return -1;
    mutex_lock lk(&history_mutex, WAIT_GET);
    if (!lk.ok() || !db)
        return -1;
    const char *line;
    long pos = hdb_line(db, msgid, &line);
    if (pos < 0)
        return -1;
    copy_bounded(buf, cap, line);
    strip_trailing_blanks(buf);
    return pos;
}

void history_set_cache(long long bytes) { nidx_cache_budget(bytes); }

int debug_history(int on)
{
    hist_trace = on != 0;
    hdb_debug(on);
    hrec_debug(on);
    nidx_debug(on);
    return on;
}
