// History index: the B-tree of 4096-byte pages in base + ".idx" behind a
// header page, with a page cache of a fixed byte budget, a journal for the
// changes of several pages and the checks that send a damaged index to its
// bulk build (histbuild.cpp). Entries hold a key's hash, length and record
// position; when hash and length agree the key text is read from the record
// line (a presence check beside the lock uses the keys remembered of the
// lines stored last instead). No lock of its own: history.cpp calls it with
// history_mutex held, but for nidx_peek, which runs beside the holder.
#include "newsdb/histindex.h"

#include <bit>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "support/files.h"
#include "support/platform.h"
#include "support/test_hooks.h"

static bool idx_trace = false;        // index trace switch
static bool warn_pending = true;      // the damage warning still to be shown on stderr
static long open_retry_ms = 1000;     // pause between attempts on a held index lock
static long long cache_budget = NIDX_CACHE_DEFAULT;
static uint32_t page_limit = NIDX_MAX_PAGES;
static std::atomic<unsigned long> handles_opened{0};   // tells the handles apart

constexpr size_t KEY_MEMO_MOST = 65536;   // places in the ring of remembered keys, at most
constexpr uint32_t READONLY_SLOTS = 2 * NIDX_STACK + 4;
constexpr long SYNC_EVERY = 4096;         // stores between two header writes

void nidx_debug(int on) { idx_trace = on != 0; }
void nidx_retry_pause(long ms) { open_retry_ms = ms; }
void nidx_cache_budget(long long bytes) { cache_budget = bytes > 0 ? bytes : NIDX_CACHE_DEFAULT; }

void set_history_page_limit(long pages)
{
    if (pages <= 0 || pages > (long)NIDX_MAX_PAGES)
        page_limit = NIDX_MAX_PAGES;
    else
        page_limit = pages < (long)NIDX_FIRST_DATA ? NIDX_FIRST_DATA : (uint32_t)pages;
}

// --- Writes ---------------------------------------------------------------------------

static long fault_after = -1;   // writes until the test fault (-1: none)
static bool fault_fails = false;

void set_history_write_fault(long after, int fail)
{
    fault_after = after;
    fault_fails = fail != 0;
}

// Every write of the index file but the bulk build's: 0, or -1 with errno set.
static int index_write(int fd, const void *data, size_t len, long at)
{
    if (fault_after == 0) {
        if (!fault_fails)
            _exit(0);   // as a kill ends the process: nothing more is written
        errno = EIO;
        return -1;
    }
    if (fault_after > 0)
        fault_after--;
    return write_all(fd, data, len, at);
}

// --- Reporting ------------------------------------------------------------------------

static long report_window_ms = 60000;
static unsigned report_epoch = 1;   // windows of an older epoch count as unused

void set_history_report_window(long ms)
{
    report_window_ms = ms > 0 ? ms : 60000;
    report_epoch++;
}

void nidx_log_limited(nidx_log_window *w, int level, const char *fmt, ...)
{
    unsigned long now = ms_count();
    if (w->epoch != report_epoch) {
        w->epoch = report_epoch;
        w->used = false;
        w->missed = 0;
    }
    if (w->used && now - w->last_ms < (unsigned long)report_window_ms) {
        w->missed++;
        return;
    }
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (w->missed > 0)
        ksyslog(level, "%s (and %ld more since the last report)", text, w->missed);
    else
        ksyslog(level, "%s", text);
    w->used = true;
    w->last_ms = now;
    w->missed = 0;
}

static nidx_log_window io_window;   // page transfers that failed

// The first damage or I/O failure of the process is also told on stderr,
// with what is done about it.
static void warn_once(const char *text)
{
    if (warn_pending) {
        warn_pending = false;
        fprintf(stderr, "%s\n", text);
    }
}

// Logs a failed page transfer (at most once a minute); the first in the process
// also warns on stderr.
static void nidx_ioerror(ndbm_handle *h, const char *step, uint32_t page, int code, int err)
{
    char why[160];
    snprintf(why, sizeof why, "%s: %s", step, err ? strerror(err) : "short transfer");
    nidx_log_limited(&io_window, LOG_ERR, "%s page %u(%lld/%d)", why, page,
                     (long long)page * NIDX_PAGE, code);
    h->fault = "a page of the history index could not be read or written";
    warn_once(h->read_only
                  ? "History index unreadable: lookups fail until it reads again."
                  : "History index I/O failed: entries are refused while it lasts, "
                    "and a damaged index is rebuilt from the record file.");
}

// A page failed its checks: the operation fails and, on a writable handle,
// the index is rebuilt before it is tried again.
static void nidx_damaged(ndbm_handle *h, uint32_t page, const char *why)
{
    h->damaged = true;
    h->fault = "the history index is damaged";
    nidx_log_limited(&io_window, LOG_ERR, "History index %s: page %u damaged (%s)",
                     h->idx_path.c_str(), page, why);
    if (h->read_only)
        warn_once("History index damaged: it is rebuilt from the record file when the "
                  "history is next opened for writing.");
}

// --- Change count ---------------------------------------------------------------------

// Brackets a change of what nidx_peek reads; changes may nest.
static void begin_change(ndbm_handle *h)
{
    if (h->change_depth++ == 0) {
        h->changes.fetch_add(1);
        std::atomic_thread_fence(std::memory_order_release);
    }
}

static void end_change(ndbm_handle *h)
{
    if (--h->change_depth == 0)
        h->changes.fetch_add(1, std::memory_order_release);
}

// Brackets a change of cache slot s: a leaf slot has a count of its own (so
// that a store into one leaf leaves the checks of other leaves standing),
// the root's and inner pages' slots the handle's.
static void begin_slot(ndbm_handle *h, size_t s)
{
    if (s < h->ninner) {
        begin_change(h);
    } else {
        h->slot_seq[s].fetch_add(1);
        std::atomic_thread_fence(std::memory_order_release);
    }
}

static void end_slot(ndbm_handle *h, size_t s)
{
    if (s < h->ninner)
        end_change(h);
    else
        h->slot_seq[s].fetch_add(1, std::memory_order_release);
}

static void begin_ring(ndbm_handle *h)
{
    h->ring_seq.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_release);
}

static void end_ring(ndbm_handle *h) { h->ring_seq.fetch_add(1, std::memory_order_release); }

// --- Page cache -----------------------------------------------------------------------

static size_t slot_of(const ndbm_handle *h, uint32_t n, int level)
{
    if (n == NIDX_ROOT)
        return 0;
    if (level != 0)
        return 1 + n % (h->ninner - 1);
    return h->ninner + n % (h->nslots - h->ninner);
}

static unsigned char *slot_image(const ndbm_handle *h, size_t s)
{
    return h->slot_data.get() + s * NIDX_PAGE;
}

// Sizes the cache, the ring and the change buffer from the budget (a
// read-only handle: a few slots for one descent, no ring). 0, or -1 when
// memory for them cannot be had (logged).
static int alloc_cache(ndbm_handle *h)
{
    size_t ring = 0, slots = READONLY_SLOTS;
    size_t plan_bytes = (size_t)NIDX_JOURNAL * NIDX_PAGE;
    if (!h->read_only) {
        long long budget = cache_budget;
        ring = (size_t)(budget / 4) / sizeof(ndbm_handle::key_memo);
        if (ring > KEY_MEMO_MOST)
            ring = KEY_MEMO_MOST;
        long long rest = budget - (long long)(ring * sizeof(ndbm_handle::key_memo)) -
                         (long long)plan_bytes;
        long long per = NIDX_PAGE + 3 * (long long)sizeof(std::atomic<uint32_t>);
        slots = rest > 0 ? (size_t)(rest / per) : 0;
        if (slots < 8)
            slots = 8;
    }
    try {
        h->slot_data.reset(new unsigned char[slots * NIDX_PAGE]);
        h->slot_page.reset(new std::atomic<uint32_t>[slots]);
        h->slot_seq.reset(new std::atomic<uint32_t>[slots]);
        h->slot_writes.reset(new std::atomic<uint32_t>[slots]);
        h->plan.reset(h->read_only ? nullptr : new unsigned char[plan_bytes]);
        h->keys.reset(ring ? new ndbm_handle::key_memo[ring] : nullptr);
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory for the history index cache (%zu pages)", slots);
        return -1;
    }
    for (size_t s = 0; s < slots; s++) {
        h->slot_page[s].store(0, std::memory_order_relaxed);
        h->slot_seq[s].store(0, std::memory_order_relaxed);
        h->slot_writes[s].store(0, std::memory_order_relaxed);
    }
    h->nslots = (uint32_t)slots;
    h->ninner = (uint32_t)(slots / 2 > 2 ? slots / 2 : 2);
    h->nkeys = ring;
    h->keys_stored = 0;
    return 0;
}

// Empties the cache (its pages then come from the file again).
static void drop_cache(ndbm_handle *h)
{
    begin_change(h);
    for (uint32_t s = 0; s < h->nslots; s++)
        h->slot_page[s].store(0, std::memory_order_relaxed);
    end_change(h);
    h->pg = nullptr;
}

// Page n's image, expected at the given level (-1: the root, of any level):
// from the change under way, the cache or the file. NULL on failure (logged;
// h->damaged when the page failed its checks).
static const unsigned char *get_page(ndbm_handle *h, uint32_t n, int level)
{
    if (h->pending)
        for (int i = 0; i < h->plan_n; i++)
            if (h->plan_pages[i] == n)
                return h->plan.get() + (size_t)i * NIDX_PAGE;
    size_t s = slot_of(h, n, level);
    unsigned char *d = slot_image(h, s);
    if (h->slot_page[s].load(std::memory_order_relaxed) == n &&
        (level < 0 || pg_level(d) == level))
        return d;
    if (n != NIDX_ROOT && (n < NIDX_FIRST_DATA || n >= h->hdr.page_count)) {
        nidx_damaged(h, n, "no such page");
        return nullptr;
    }
    begin_slot(h, s);
    h->slot_page[s].store(0, std::memory_order_relaxed);
    ssize_t got = pread(h->idx_fd, d, NIDX_PAGE, (off_t)n * NIDX_PAGE);
    const char *why = nullptr;
    if (got == NIDX_PAGE && nidx_page_ok(d, n, h->hdr.seed, level, h->hdr.page_count, &why))
        h->slot_page[s].store(n, std::memory_order_relaxed);
    end_slot(h, s);
    if (got < 0) {
        nidx_ioerror(h, "Read", n, 89, errno);
        return nullptr;
    }
    if (got != NIDX_PAGE) {
        nidx_damaged(h, n, "short read");
        return nullptr;
    }
    if (why) {
        nidx_damaged(h, n, why);
        return nullptr;
    }
    return d;
}

// Seals img and writes it as page n, and keeps it in the cache. 0 or -1 (logged).
static int put_page(ndbm_handle *h, uint32_t n, unsigned char *img)
{
    nidx_seal(img, n, h->hdr.seed);
    size_t s = slot_of(h, n, n == NIDX_ROOT ? -1 : pg_level(img));
    begin_slot(h, s);
    int rc = index_write(h->idx_fd, img, NIDX_PAGE, (long)n * NIDX_PAGE);
    // A page of this slot's pages has changed in the file (or may have):
    // what a store read of them beside the lock is out of date.
    h->slot_writes[s].fetch_add(1, std::memory_order_release);
    if (rc < 0) {
        h->slot_page[s].store(0, std::memory_order_relaxed);   // the file's page is unknown now
    } else {
        memcpy(slot_image(h, s), img, NIDX_PAGE);
        h->slot_page[s].store(n, std::memory_order_relaxed);
    }
    end_slot(h, s);
    if (rc < 0)
        nidx_ioerror(h, "Write", n, 113, errno);
    return rc;
}

// --- Header and journal -----------------------------------------------------------------

static int write_header(ndbm_handle *h, const nidx_header &hd)
{
    unsigned char b[NIDX_PAGE];
    nidx_encode_header(hd, b);
    if (index_write(h->idx_fd, b, NIDX_PAGE, 0) < 0) {
        h->header_unsure = true;
        nidx_ioerror(h, "Write", 0, 113, errno);
        return -1;
    }
    h->header_unsure = false;
    return 0;
}

// The fold of the images' checksums and target pages a descriptor names.
static uint64_t journal_sum(const unsigned char *imgs, const uint32_t *pages, int n)
{
    uint64_t s = 0x6a09e667f3bcc909ull;
    for (int i = 0; i < n; i++)
        s = std::rotl(s, 23) ^ le_get(imgs + (size_t)i * NIDX_PAGE, 8) ^ ((uint64_t)pages[i] << 17);
    return s;
}

// Writes the pages of a committed change in place and clears its
// descriptor; also rewrites a header whose last write failed. 0 when no
// change is left pending, -1 (logged) when the file still cannot be written.
static int finish_pending(ndbm_handle *h)
{
    if (!h->pending)
        return h->header_unsure ? write_header(h, h->hdr) : 0;
    begin_change(h);
    int rc = 0;
    for (int i = 0; i < h->plan_n && rc == 0; i++) {
        unsigned char *img = h->plan.get() + (size_t)i * NIDX_PAGE;
        unsigned char copy[NIDX_PAGE];
        memcpy(copy, img, NIDX_PAGE);   // reads still take the image while pending
        rc = put_page(h, h->plan_pages[i], copy);
    }
    if (rc == 0) {
        nidx_header done = h->hdr;
        done.jcount = 0;
        rc = write_header(h, done);
        if (rc == 0) {
            h->hdr = done;
            h->pending = false;
            h->plan_n = 0;
        }
    }
    end_change(h);
    return rc;
}

// Writes the plan_n images of the plan: one page in place at once; several,
// and any that need new pages (up to next), through the journal: the new
// pages are allocated, the images written to the journal area, the header
// names them (the change is then made, whatever follows), they are written
// in place and the header lets them go. A kill at any point leaves the old
// tree or one that the next open finishes; a failure before the header's
// write changes nothing. 0, or -1 with h->fault set.
static int apply_plan(ndbm_handle *h, uint32_t next, long pos)
{
    unsigned char *plan = h->plan.get();
    if (h->plan_n == 1 && next == h->hdr.page_count)
        return put_page(h, h->plan_pages[0], plan);
    int rc = -1;
    begin_change(h);   // peeks see the change whole or not at all
    uint32_t had = h->hdr.page_count;
    int err = next > had ? posix_fallocate(h->idx_fd, (off_t)had * NIDX_PAGE,
                                           (off_t)(next - had) * NIDX_PAGE)
                         : 0;
    if (err != 0) {
        h->fault = "the history index cannot grow";
        nidx_log_limited(&io_window, LOG_ERR, "History index %s cannot grow to %u pages: %s",
                         h->idx_path.c_str(), next, strerror(err));
        goto done;
    }
    for (int i = 0; i < h->plan_n; i++)
        nidx_seal(plan + (size_t)i * NIDX_PAGE, h->plan_pages[i], h->hdr.seed);
    if (index_write(h->idx_fd, plan, (size_t)h->plan_n * NIDX_PAGE,
                    (long)NIDX_JOURNAL_FIRST * NIDX_PAGE) < 0) {
        nidx_ioerror(h, "Write", NIDX_JOURNAL_FIRST, 113, errno);
        goto done;
    }
    {
        nidx_header c = h->hdr;
        c.page_count = next;
        c.jcount = (uint32_t)h->plan_n;
        c.jpos = (uint64_t)pos;
        c.jsum = journal_sum(plan, h->plan_pages, h->plan_n);
        memcpy(c.jpages, h->plan_pages, sizeof h->plan_pages);
        if (write_header(h, c) < 0)
            goto done;
        h->hdr = c;
        h->pending = true;
    }
    rc = 0;
    finish_pending(h);   // what fails here is done by the next change or the next open
done:
    end_change(h);
    return rc;
}

// The journal of a change cut short by the end of the last writer: its
// pages written in place. nullptr when done (or there was none), else why
// the index must be built again.
static const char *replay_journal(ndbm_handle *h, long rec_size)
{
    int n = (int)h->hdr.jcount;
    if (n == 0)
        return nullptr;
    unsigned char *plan = h->plan.get();
    ssize_t want = (ssize_t)n * NIDX_PAGE;
    if (pread(h->idx_fd, plan, (size_t)want, (off_t)NIDX_JOURNAL_FIRST * NIDX_PAGE) != want)
        return "with an unreadable journal";
    for (int i = 0; i < n; i++) {
        uint32_t t = h->hdr.jpages[i];
        if ((t != NIDX_ROOT && (t < NIDX_FIRST_DATA || t >= h->hdr.page_count)) ||
            !nidx_page_ok(plan + (size_t)i * NIDX_PAGE, t, h->hdr.seed, -1, h->hdr.page_count,
                          nullptr))
            return "with a damaged journal";
    }
    if (journal_sum(plan, h->hdr.jpages, n) != h->hdr.jsum)
        return "with a damaged journal";
    if ((long)h->hdr.jpos >= rec_size)
        return "with a journal for a line the record file lacks";
    memcpy(h->plan_pages, h->hdr.jpages, sizeof h->plan_pages);
    h->plan_n = n;
    h->pending = true;
    if (finish_pending(h) < 0)
        return "with a journal that cannot be written out";
    ksyslog(LOG_WARNING, "History index %s: a change of %d pages cut short was finished "
            "from its journal", h->idx_path.c_str(), n);
    return nullptr;
}

int nidx_sync(ndbm_handle *h)
{
    if (!h || h->read_only || h->idx_fd < 0 || (!h->hdr_dirty && !h->header_unsure))
        return 0;
    int rc = h->pending ? finish_pending(h) : write_header(h, h->hdr);
    if (rc == 0) {
        h->hdr_dirty = false;
        h->syncs_due = 0;
    }
    return rc;
}

void nidx_indexed(ndbm_handle *h, long end)
{
    if (!h || end < 0 || (uint64_t)end <= h->hdr.indexed_end)
        return;
    h->hdr.indexed_end = (uint64_t)end;
    h->hdr_dirty = true;
    if (++h->syncs_due >= SYNC_EVERY)
        nidx_sync(h);
}

// --- Rebuilding -------------------------------------------------------------------------

// The empty index: header, empty root, journal area. 0 or -1 (logged).
static int format_index(ndbm_handle *h, uint64_t seed, uint32_t flags)
{
    nidx_header hd;
    hd.page_count = NIDX_FIRST_DATA;
    hd.seed = seed;
    hd.flags = flags;
    unsigned char root[NIDX_PAGE];
    pg_clear(root, 0);
    nidx_seal(root, NIDX_ROOT, seed);
    int err = 0;
    if (ftruncate(h->idx_fd, (off_t)NIDX_FIRST_DATA * NIDX_PAGE) < 0)
        err = errno;
    else
        err = posix_fallocate(h->idx_fd, 0, (off_t)NIDX_FIRST_DATA * NIDX_PAGE);
    if (err == 0 && index_write(h->idx_fd, root, NIDX_PAGE, (long)NIDX_ROOT * NIDX_PAGE) < 0)
        err = errno;
    if (err != 0) {
        ksyslog(LOG_ERR, "Resize %s: %s", h->idx_path.c_str(), strerror(err));
        return -1;
    }
    if (write_header(h, hd) < 0)
        return -1;
    begin_change(h);
    h->hdr = hd;
    h->pending = false;
    h->plan_n = 0;
    end_change(h);
    h->hdr_dirty = false;
    drop_cache(h);
    return 0;
}

long nidx_rebuild(ndbm_handle *h, long upto, const char *why)
{
    if (!h || h->read_only || h->idx_fd < 0 || !h->rec)
        return -1;
    const char *name = h->idx_path.c_str();
    ksyslog(LOG_WARNING, "History index %s %s, rebuilding it", name, why);
    fprintf(stderr, "History index %s %s: rebuilding it from the record file\n", name, why);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    uint64_t seed = nidx_new_seed();
    // Marked first: a build cut short leaves an index that is built again.
    begin_change(h);
    long entries = -1;
    uint32_t pages = 0;
    if (format_index(h, seed, NIDX_NEEDS_REBUILD) == 0) {
        std::string dir = h->idx_path;
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
        entries = nidx_build_pages(fileno(h->rec), upto, h->idx_fd, seed, dir.c_str(), &pages);
    }
    if (entries >= 0) {
        nidx_header hd = h->hdr;
        hd.flags = 0;
        hd.page_count = pages;
        hd.entries = (uint64_t)entries;
        hd.indexed_end = (uint64_t)upto;
        if (write_header(h, hd) < 0)
            entries = -1;
        else
            h->hdr = hd;
    }
    drop_cache(h);
    h->damaged = false;
    h->probed = false;
    h->depth = 0;
    end_change(h);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    if (entries < 0) {
        ksyslog(LOG_ERR, "History index %s could not be rebuilt: it is rebuilt at the next "
                "start, entries are refused until then", name);
        fputs("History index could not be rebuilt: it is marked and rebuilt when the history "
              "is next opened for writing.\n", stderr);
        h->fault = "the history index could not be rebuilt";
        h->unusable = true;
        return -1;
    }
    h->unusable = false;
    ksyslog(LOG_WARNING, "History index rebuilt from %s: %ld entries in %.1f s", name, entries,
            secs);
    fprintf(stderr, "History index rebuilt: %ld entries in %.1f s\n", entries, secs);
    return entries;
}

// --- Opening and closing ----------------------------------------------------------------

// Whether the root and the pages down its leftmost side read and check.
static bool leftmost_path_ok(ndbm_handle *h)
{
    const unsigned char *p = get_page(h, NIDX_ROOT, -1);
    if (!p)
        return false;
    for (int level = pg_level(p) - 1; level >= 0; level--)
        if (!(p = get_page(h, pg_leftmost(p), level)))
            return false;
    return true;
}

// Reads and decodes the header: nullptr, or why the index must be built again.
static const char *read_header(ndbm_handle *h, off_t len)
{
    unsigned char b[NIDX_PAGE];
    if (len < NIDX_PAGE || pread(h->idx_fd, b, NIDX_PAGE, 0) != NIDX_PAGE) {
        if (len % NIDX_OLD_PAGE != 0)
            ksyslog(LOG_ERR, "Inconsistent index size %ld", (long)len);
        return len % NIDX_OLD_PAGE == 0 ? "is of the old layout" : "has an inconsistent size";
    }
    int rc = nidx_decode_header(b, &h->hdr);
    if (rc == -1) {
        if (len % NIDX_OLD_PAGE != 0)
            ksyslog(LOG_ERR, "Inconsistent index size %ld", (long)len);
        return len % NIDX_OLD_PAGE == 0 ? "is of the old layout" : "is not an index";
    }
    return rc < 0 ? "has a damaged header" : nullptr;
}

// The checks of a writer's open: nullptr when the index can be used as it
// is (a change its journal holds finished, pages past its end dropped),
// else why it must be built again.
static const char *check_index(ndbm_handle *h, off_t len, long rec_size)
{
    if (len == 0)
        return rec_size > 0 ? "is missing" : nullptr;
    if (const char *why = read_header(h, len))
        return why;
    if (h->hdr.flags & NIDX_NEEDS_REBUILD)
        return "is marked for rebuilding";
    if (const char *why = replay_journal(h, rec_size))
        return why;
    off_t want = (off_t)h->hdr.page_count * NIDX_PAGE;
    if (len < want)
        return "is shorter than its header says";
    if (len > want) {
        ksyslog(LOG_WARNING, "History index %s: %ld pages past its end dropped",
                h->idx_path.c_str(), (long)((len - want) / NIDX_PAGE));
        if (ftruncate(h->idx_fd, want) < 0)
            ksyslog(LOG_ERR, "Resize %s: %s", h->idx_path.c_str(), strerror(errno));
    }
    if ((long)h->hdr.indexed_end > rec_size)
        return "is ahead of the record file";
    char last = '\n';
    if (h->hdr.indexed_end > 0 &&
        pread(fileno(h->rec), &last, 1, (off_t)h->hdr.indexed_end - 1) != 1)
        last = 0;
    if (last != '\n')
        return "does not end at a line of the record file";
    if (!leftmost_path_ok(h))
        return "has a damaged root or leftmost path";
    return nullptr;
}

int nidx_init(ndbm_handle *h, const char *path, int read_only)
{
    int flags = (read_only ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC;
    int fd = open(path, flags, 0666);
    if (fd < 0) {
        ksyslog(LOG_ERR, "%s: %s", path, strerror(errno));
        return -1;
    }
    // Writers deny other writers; readers take no lock, so they let writers in.
    if (!read_only) {
        int attempt = 1;
        while (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            int err = errno;
            if (err != EWOULDBLOCK || attempt >= 20) {
                ksyslog(LOG_ERR, "%s: %s", path, strerror(err));
                close(fd);
                return -1;
            }
            attempt++;
            ms_sleep(open_retry_ms);
        }
    }
    off_t len = lseek(fd, 0, SEEK_END);
    if (len < 0) {
        ksyslog(LOG_ERR, "Seek end %s: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    h->idx_fd = fd;
    h->idx_path = path;
    h->opened = ++handles_opened;
    h->read_only = read_only != 0;
    h->hdr = nidx_header{};
    h->hdr.page_count = 0;   // a reader of a missing index finds nothing
    h->pending = h->header_unsure = h->hdr_dirty = false;
    h->plan_n = 0;
    h->syncs_due = 0;
    h->depth = 0;
    h->probed = false;
    int rc = alloc_cache(h);
    if (rc == 0 && read_only) {
        const char *why = len > 0 ? read_header(h, len) : nullptr;
        if (why) {
            ksyslog(LOG_ERR, "History index %s %s: it is rebuilt when the history is next "
                    "opened for writing", path, why);
            rc = -1;
        }
    } else if (rc == 0) {
        struct stat st;
        long rec_size = fstat(fileno(h->rec), &st) == 0 ? (long)st.st_size : 0;
        const char *why = check_index(h, len, rec_size);
        if (len == 0 && !why)
            rc = format_index(h, nidx_new_seed(), 0);
        else if (why)
            rc = nidx_rebuild(h, rec_size, why) < 0 ? -1 : 0;
    }
    if (rc < 0) {
        close(fd);
        h->idx_fd = -1;
    }
    return rc;
}

int nidx_exit(ndbm_handle *h)
{
    if (!h || h->idx_fd < 0)
        return 0;
    nidx_sync(h);
    int rc = close(h->idx_fd);
    h->idx_fd = -1;
    h->pg = nullptr;
    return rc;
}

// A read-only handle shares the file with a writer in another process, and
// file times are too coarse to tell whether that writer changed a page: its
// cached pages last one operation only, and the header is read afresh.
static void check_cache(ndbm_handle *h)
{
    if (!h->read_only)
        return;
    drop_cache(h);
    h->bufpos = -1;   // the writer may have cancelled the buffered line
    struct stat st;
    h->hdr.page_count = 0;
    if (fstat(h->idx_fd, &st) == 0 && st.st_size > 0 && read_header(h, st.st_size))
        h->hdr.page_count = 0;
}

// --- Record lines and remembered keys ----------------------------------------------------

// Reads the record line at pos into the record buffer (at most HISTLINE_READ
// bytes with its line feed and NUL, as one buffered line read would), cut at
// its line feed. Lines still in the stream's buffer are written out first.
// A positioned read leaves the stream alone and costs one system call.
int ndbm_readrecord(ndbm_handle *h, long pos, const char *seek_what)
{
    h->bufpos = -1;
    h->rec_eof = false;
    if (!h->rec || pos < 0) {
        ksyslog(LOG_ERR, "%s: %s", seek_what, strerror(h->rec ? EINVAL : EBADF));
        return -1;
    }
    if (h->wpending) {
        h->wpending = false;
        if (fflush(h->rec) != 0) {
            ksyslog(LOG_ERR, "%s: %s", "ndbm flush", strerror(errno));
            return -1;
        }
    }
    int fd = fileno(h->rec);
    const size_t most = HISTLINE_READ - 1;
    size_t have = 0, want = 512;
    char *nl = nullptr;
    for (;;) {
        ssize_t got = pread(fd, h->recbuf + have, want - have, (off_t)pos + (off_t)have);
        if (got < 0) {
            ksyslog(LOG_ERR, "%s: %s", "Read ndbm", strerror(errno));
            return -1;
        }
        nl = (char *)memchr(h->recbuf + have, '\n', (size_t)got);
        have += (size_t)got;
        if (nl || got == 0 || have < want || want == most)
            break;
        want = most;
    }
    if (have == 0) {
        h->rec_eof = true;
        ksyslog(LOG_ERR, "%s: %s", "Read ndbm", "end of file");
        return -1;
    }
    h->recbuf[nl ? (size_t)(nl - h->recbuf) : have] = '\0';
    h->bufpos = pos;
    return 0;
}

static int load_record(ndbm_handle *h, long pos)
{
    return h->bufpos == pos ? 0 : ndbm_readrecord(h, pos, "Seek ndbm");
}

void nidx_remember(ndbm_handle *h, long pos, const char *key, size_t len)
{
    if (!h || h->nkeys == 0 || pos < 0)
        return;
    size_t n = h->nkeys;
    if (h->keys_stored > 0 && h->keys[(h->keys_stored - 1) % n].pos >= pos)
        return;   // not after the last one: the ring keeps its order
    ndbm_handle::key_memo &m = h->keys[h->keys_stored % n];
    begin_ring(h);
    m.pos = pos;
    m.len = len <= (size_t)NIDX_MEMO_KEY ? (uint8_t)len : 0;
    memcpy(m.key, key, m.len);
    h->keys_stored++;
    end_ring(h);
}

void nidx_forget_from(ndbm_handle *h, long pos)
{
    if (!h || h->nkeys == 0)
        return;
    size_t n = h->nkeys;
    begin_ring(h);
    while (h->keys_stored > 0 && h->keys[(h->keys_stored - 1) % n].pos >= pos)
        h->keys_stored--;
    end_ring(h);
}

// Compares key (len characters) with the remembered key of entry e's line:
// the sign of the difference, or INT32_MIN when that key is not remembered
// or is not the entry's (another line lies at its position now: the entry
// is damage). The ring is searched by position (its entries ascend); a
// peek may see it change meanwhile, so every index read stays inside it.
static int memo_compare(const ndbm_handle *h, const char *key, int len, const unsigned char *e)
{
    size_t n = h->nkeys;
    uint64_t stored = h->keys_stored, pos = e_pos(e);
    if (n == 0 || stored == 0)
        return INT32_MIN;
    uint64_t lo = stored > n ? stored - n : 0, hi = stored;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        const ndbm_handle::key_memo &m = h->keys[mid % n];
        if ((uint64_t)m.pos == pos) {
            if (m.len != len || len > NIDX_MEMO_KEY)
                return INT32_MIN;
            int c = memcmp(key, m.key, (size_t)len);
            if (c != 0 && nidx_keyhash(h->hdr.seed, m.key, (size_t)len) != e_hash(e))
                return INT32_MIN;
            return c;
        }
        if (m.pos < 0 || (uint64_t)m.pos < pos)
            lo = mid + 1;
        else
            hi = mid;
    }
    return INT32_MIN;
}

// --- The tree ------------------------------------------------------------------------------

uint64_t nidx_hash(const ndbm_handle *h, const char *key, size_t len)
{
    return nidx_keyhash(h->hdr.seed, key, len);
}

// Whether the line in the record buffer begins with a key of the entry's
// hash and length.
static bool line_fits(const ndbm_handle *h, const unsigned char *e)
{
    size_t k = strcspn(h->recbuf, " \t");
    return (int)k == e_len(e) && h->recbuf[k] && nidx_hash(h, h->recbuf, k) == e_hash(e);
}

// Key order: hash, then length, then key text, read from the entry's line
// (so that the caller finds that line in the record buffer). An entry whose
// line is gone (the record file lost its tail) or holds another key is
// damage, which the caller mends by a rebuild; a record line that cannot be
// read sets cmp_error (the caller fails the operation).
static int nidx_compare(ndbm_handle *h, const char *key, int len, uint64_t hash,
                        const unsigned char *e)
{
    uint64_t eh = e_hash(e);
    if (hash != eh)
        return hash < eh ? -1 : 1;
    int el = e_len(e);
    if (len != el)
        return len < el ? -1 : 1;
    long pos = (long)e_pos(e);
    int c = 1;
    if (load_record(h, pos) < 0) {
        h->cmp_error = true;
        if (h->rec_eof)
            nidx_damaged(h, h->cur_page, "an entry past the end of the record file");
    } else if ((c = strncmp(key, h->recbuf, (size_t)len)) != 0 && !line_fits(h, e)) {
        h->cmp_error = true;
        nidx_damaged(h, h->cur_page, "an entry for another record line");
    }
    return c;
}

// Number of entries of page p that sort before the key, or -1 - slot when
// the key equals the entry in that slot; INT32_MIN on a record read failure.
static int page_slot(ndbm_handle *h, const unsigned char *p, const char *key, int len,
                     uint64_t hash)
{
    int lo = 0, hi = pg_count(p);
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        int c = nidx_compare(h, key, len, hash, pg_entry(p, mid));
        if (h->cmp_error)
            return INT32_MIN;
        if (c == 0)
            return -1 - mid;
        if (c > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// From the root down: the slot of the equal entry in the current page
// (>= 0), -1 not found (the current page is the leaf where the key belongs,
// the stack the way down to it), -2 failure.
static int nidx_search(ndbm_handle *h, const char *key, int len, uint64_t hash)
{
    h->depth = 0;
    h->cur_page = NIDX_ROOT;
    if (!(h->pg = get_page(h, NIDX_ROOT, -1)))
        return -2;
    h->cur_level = pg_level(h->pg);
    for (;;) {
        int p = page_slot(h, h->pg, key, len, hash);
        if (p == INT32_MIN)
            return -2;
        if (p < 0)
            return -1 - p;
        if (h->cur_level == 0)
            return -1;
        uint32_t child = p > 0 ? e_child(pg_entry(h->pg, p - 1)) : pg_leftmost(h->pg);
        if (h->depth >= NIDX_STACK) {
            ksyslog(LOG_ERR, "Index stack overflow");
            return -2;
        }
        h->stack[h->depth++] = h->cur_page;
        h->cur_page = child;
        h->cur_level--;
        if (!(h->pg = get_page(h, child, h->cur_level)))
            return -2;
    }
}

// Plans the entry of key (record position pos) into the current leaf,
// splitting full pages up the stack: the changed pages are made as images
// first, new ones numbered from the page count; then written (apply_plan).
// A split keeps the lower half in place and moves the upper half to a new
// page; the root's halves both move, so that the root stays where it is.
// 0, or -1 with h->fault set.
static int nidx_insert(ndbm_handle *h, const char *key, int len, uint64_t hash, long pos)
{
    constexpr int EB = NIDX_ENTRY_BYTES, HALF = NIDX_ENTRIES / 2;
    unsigned char *plan = h->plan.get();
    unsigned char ent[EB], median[EB];
    unsigned char all[(NIDX_ENTRIES + 1) * EB];
    e_set(ent, hash, (uint64_t)pos, 0, len);
    uint32_t page = h->cur_page, next = h->hdr.page_count;
    int level = h->cur_level, depth = h->depth, n = 0;
    const unsigned char *src = h->pg;
    for (;;) {
        if (n + 3 > NIDX_JOURNAL) {   // two pages a level and the root's three
            h->fault = "the history index is too deep";
            ksyslog(LOG_ERR, "Index stack overflow");
            return -1;
        }
        int p = page_slot(h, src, key, len, hash);
        if (p < 0) {   // a record line unreadable (an equal key cannot be met here)
            h->fault = "a record line could not be read";
            return -1;
        }
        int count = pg_count(src);
        unsigned char *img = plan + (size_t)n * NIDX_PAGE;
        if (count < NIDX_ENTRIES) {
            memcpy(img, src, NIDX_PAGE);
            memmove(pg_entry(img, p + 1), pg_entry(img, p), (size_t)(count - p) * EB);
            memcpy(pg_entry(img, p), ent, EB);
            pg_set_count(img, count + 1);
            h->plan_pages[n++] = page;
            break;
        }
        // The page's entries and the new one, in order: the lower half, the
        // median (which goes up) and the upper half.
        memcpy(all, pg_entry(src, 0), (size_t)p * EB);
        memcpy(all + p * EB, ent, EB);
        memcpy(all + (p + 1) * EB, pg_entry(src, p), (size_t)(count - p) * EB);
        memcpy(median, all + HALF * EB, EB);
        uint32_t leftmost = pg_leftmost(src);
        uint32_t lower = page == NIDX_ROOT ? next++ : page;
        uint32_t u = next++;
        pg_clear(img, level);
        pg_set_leftmost(img, e_child(median));
        pg_set_count(img, NIDX_ENTRIES - HALF);
        memcpy(pg_entry(img, 0), all + (HALF + 1) * EB, (size_t)(NIDX_ENTRIES - HALF) * EB);
        h->plan_pages[n++] = u;
        img = plan + (size_t)n * NIDX_PAGE;
        pg_clear(img, level);
        pg_set_leftmost(img, leftmost);
        pg_set_count(img, HALF);
        memcpy(pg_entry(img, 0), all, (size_t)HALF * EB);
        h->plan_pages[n++] = lower;
        e_set_child(median, u);
        if (page == NIDX_ROOT) {
            if (level + 1 > NIDX_STACK) {
                h->fault = "the history index is too deep";
                ksyslog(LOG_ERR, "Index stack overflow");
                return -1;
            }
            img = plan + (size_t)n * NIDX_PAGE;
            pg_clear(img, level + 1);
            pg_set_leftmost(img, lower);
            pg_set_count(img, 1);
            memcpy(pg_entry(img, 0), median, EB);
            h->plan_pages[n++] = NIDX_ROOT;
            break;
        }
        if (depth <= 0) {
            ksyslog(LOG_ERR, "Index stack underflow");
            h->fault = "the history index is damaged";
            return -1;
        }
        memcpy(ent, median, EB);
        page = h->stack[--depth];
        level++;
        if (!(src = get_page(h, page, level)))
            return -1;
    }
    if (next > page_limit) {
        h->fault = "the history index is full";
        return -1;
    }
    h->plan_n = n;
    return apply_plan(h, next, pos);
}

// Clears the state of one operation and hashes its key; false for a key
// the index cannot hold or an index that cannot be read.
static bool start_op(ndbm_handle *h, const char *key, int *len, uint64_t *hash)
{
    h->cmp_error = false;
    h->damaged = false;
    h->probed = false;
    h->fault = nullptr;
    check_cache(h);
    size_t n = strlen(key);
    if (n > 0xffff || h->hdr.page_count == 0)
        return false;
    *len = (int)n;
    *hash = nidx_hash(h, key, n);
    return true;
}

// Whether an operation that failed on a damaged page is worth a second try:
// after the index has been rebuilt from the record lines entered so far.
static bool repaired(ndbm_handle *h)
{
    if (!h->damaged || h->read_only)
        return false;
    h->damaged = false;
    return nidx_rebuild(h, (long)h->hdr.indexed_end, "is damaged") >= 0;
}

// The search of one key: its slot (>= 0), -1 absent, -2 failure; a damaged
// page rebuilds the index once.
static int find(ndbm_handle *h, const char *key, int *len, uint64_t *hash)
{
    if (!start_op(h, key, len, hash))
        return h->hdr.page_count == 0 && strlen(key) <= 0xffff ? -1 : -2;
    int slot = nidx_search(h, key, *len, *hash);
    if (slot == -2 && repaired(h) && start_op(h, key, len, hash))
        slot = nidx_search(h, key, *len, *hash);
    return slot;
}

long nidx_getkey(ndbm_handle *h, const char *key)
{
    if (!h || h->idx_fd < 0 || !key)
        return -1;
    int len;
    uint64_t hash;
    int slot = find(h, key, &len, &hash);
    if (slot < 0) {
        if (idx_trace)
            ksyslog(LOG_DEBUG, "%s not found", key);
        return -1;
    }
    long pos = (long)e_pos(pg_entry(h->pg, slot));
    if (idx_trace)
        ksyslog(LOG_DEBUG, "%s found at %ld", key, pos);
    return pos;
}

int nidx_haskey(ndbm_handle *h, const char *key)
{
    if (!h || h->idx_fd < 0 || !key)
        return -1;
    int len;
    uint64_t hash;
    int slot = find(h, key, &len, &hash);
    if (slot == -1 && h->hdr.page_count > 0) {
        h->probed = true;
        h->probe_key.assign(key, (size_t)len);
    }
    return slot >= 0 ? 1 : slot == -1 ? 0 : -1;
}

long nidx_findkey(ndbm_handle *h, const char *key, uint32_t *page, int *slot)
{
    if (!h || h->idx_fd < 0 || !key)
        return -1;
    int len;
    uint64_t hash;
    int found = find(h, key, &len, &hash);
    if (found < 0)
        return -1;
    *page = h->cur_page;
    *slot = found;
    return (long)e_pos(pg_entry(h->pg, found));
}

int nidx_setpos(ndbm_handle *h, uint32_t page, int slot, long pos)
{
    if (!h || h->idx_fd < 0 || h->read_only)
        return -1;
    if (pos < 0 || (uint64_t)pos > NIDX_MAX_POS) {
        ksyslog(LOG_ERR, "Index position out of range (%ld)", pos);
        return -1;
    }
    if (finish_pending(h) < 0)
        return -1;
    if (page != h->cur_page || !h->pg) {
        ksyslog(LOG_ERR, "Index page %u is not the one last found", page);
        return -1;
    }
    const unsigned char *p = get_page(h, page, h->cur_level);
    if (!p)
        return -1;
    if (slot < 0 || slot >= pg_count(p)) {
        ksyslog(LOG_ERR, "Index slot %d out of range on page %u", slot, page);
        return -1;
    }
    unsigned char img[NIDX_PAGE];
    memcpy(img, p, NIDX_PAGE);
    e_set_pos(pg_entry(img, slot), (uint64_t)pos);
    return put_page(h, page, img);
}

// Enters key into the leaf where a search found it absent.
static int insert_here(ndbm_handle *h, const char *key, int len, uint64_t hash, long pos)
{
    int rc = nidx_insert(h, key, len, hash, pos);
    if (rc < 0) {
        if (idx_trace)
            ksyslog(LOG_DEBUG, "Failed to add %s", key);
        return -1;
    }
    h->hdr.entries++;
    h->hdr_dirty = true;
    if (idx_trace)
        ksyslog(LOG_DEBUG, "Added %s", key);
    return 0;
}

// The checks before an addition: 0, or -1 with h->fault set.
static int may_add(ndbm_handle *h, const char *key, long pos)
{
    h->fault = h->unusable ? "the history index could not be rebuilt"
                           : "the history index cannot be written";
    if (h->read_only || !h->plan || h->unusable || finish_pending(h) < 0)
        return -1;
    if (strlen(key) > 0xffff || pos < 0 || (uint64_t)pos > NIDX_MAX_POS) {
        h->fault = "the entry does not fit the history index";
        ksyslog(LOG_ERR, "Index entry out of range for %.80s (position %ld)", key, pos);
        return -1;
    }
    h->fault = nullptr;
    return 0;
}

int nidx_addkey(ndbm_handle *h, const char *key, long pos)
{
    if (!h || h->idx_fd < 0 || !key)
        return -1;
    if (may_add(h, key, pos) < 0)
        return -1;
    for (int attempt = 0;; attempt++) {
        int len;
        uint64_t hash;
        int slot = find(h, key, &len, &hash);
        if (slot >= 0) {
            if (idx_trace)
                ksyslog(LOG_DEBUG, "%s exists, not added", key);
            return -1;
        }
        if (slot == -2) {
            if (!h->fault)
                h->fault = "the history index could not be searched";
            return -1;
        }
        int rc = insert_here(h, key, len, hash, pos);
        if (rc == 0 || attempt > 0 || !repaired(h))
            return rc;
    }
}

int nidx_addprobed(ndbm_handle *h, const char *key, long pos)
{
    if (!h || h->idx_fd < 0 || !key)
        return -1;
    // A change still to be written out is finished first, which may move
    // what the probe's descent points at: then the key is looked for again.
    if (!h->probed || h->read_only || h->probe_key != key || h->pending || h->header_unsure)
        return nidx_addkey(h, key, pos);
    h->probed = false;
    if (may_add(h, key, pos) < 0)
        return -1;
    h->damaged = false;
    int len = (int)strlen(key);
    int rc = insert_here(h, key, len, nidx_hash(h, key, (size_t)len), pos);
    return rc < 0 && repaired(h) ? nidx_addkey(h, key, pos) : rc;
}

// --- Presence checks and reads beside the lock ------------------------------------------------

// Whether the record line at pos begins with key and its separator, read
// beside the writer.
static bool line_has_key(const ndbm_handle *h, uint64_t pos, const char *key, int len)
{
    char text[HISTLINE_READ];
    ssize_t want = len + 1;
    return h->rec && want <= (ssize_t)sizeof text &&
           pread(fileno(h->rec), text, (size_t)want, (off_t)pos) == want &&
           memcmp(text, key, (size_t)len) == 0 && (text[len] == ' ' || text[len] == '\t');
}

// Where key lies in page p (read beside the writer): 1 an entry of the key
// (told by a remembered key or its line), 0 none (*lo the slot it would take), -1 when
// it cannot tell (a torn value, keys alike in hash and length it does not
// remember, a change of the ring meanwhile). Every value read may be torn:
// each is checked before it indexes anything.
static int peek_in_page(const ndbm_handle *h, const unsigned char *p, const char *key, int len,
                        uint64_t hash, int *lo_out)
{
    int count = pg_count(p);
    if (count > NIDX_ENTRIES)
        return -1;
    int lo = 0, hi = count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        const unsigned char *e = pg_entry(p, mid);
        uint64_t eh = e_hash(e);
        int el = e_len(e);
        int c = hash != eh ? (hash < eh ? -1 : 1) : len != el ? (len < el ? -1 : 1) : 0;
        if (c == 0) {
            // Equal hash and length: a remembered key of the entry tells;
            // else its record line, when it begins with the key (lines are
            // only appended, and a cancel keeps the key).
            unsigned long r0 = h->ring_seq.load();
            if (r0 & 1)
                return -1;
            c = memo_compare(h, key, len, e);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (h->ring_seq.load(std::memory_order_relaxed) != r0)
                return -1;
            if (c == INT32_MIN)
                return line_has_key(h, e_pos(e), key, len) ? 1 : -1;
            if (c == 0)
                return 1;
        }
        if (c > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *lo_out = lo;
    return 0;
}

// The descent beside the writer through the root and the inner pages in
// memory to the leaf where key belongs: its page number (0: the root is that
// leaf, *found 0; or the key was met on the way, *found 1, or -1 for "cannot
// tell"), or -1 when a page on the way is not in memory (*found means
// nothing then). The caller validates the handle's change count around it.
static long peek_descend(const ndbm_handle *h, const char *key, int len, uint64_t hash,
                         int *found)
{
    *found = 0;
    if (h->slot_page[0].load(std::memory_order_relaxed) != NIDX_ROOT)
        return -1;
    const unsigned char *p = slot_image(h, 0);
    int level = pg_level(p);
    for (int depth = 0; depth <= NIDX_STACK && level <= NIDX_STACK; depth++) {
        if (level == 0)
            return depth == 0 ? 0 : -1;   // only the root is a leaf reached so
        int lo = 0;
        int r = peek_in_page(h, p, key, len, hash, &lo);
        if (r != 0) {
            *found = r;
            return 0;
        }
        uint32_t child = lo > 0 ? e_child(pg_entry(p, lo - 1)) : pg_leftmost(p);
        if (--level == 0)
            return child == NIDX_ROOT ? -1 : (long)child;
        size_t s = slot_of(h, child, level);
        if (child == NIDX_ROOT || h->slot_page[s].load(std::memory_order_relaxed) != child)
            return -1;
        p = slot_image(h, s);
    }
    return -1;
}

// Reads leaf n from the file into buf beside the writer: true when it is a
// sound image of the page.
static bool peek_read_leaf(const ndbm_handle *h, uint32_t n, unsigned char *buf)
{
    return pread(h->idx_fd, buf, NIDX_PAGE, (off_t)n * NIDX_PAGE) == NIDX_PAGE &&
           nidx_page_ok(buf, n, h->hdr.seed, 0, h->hdr.page_count, nullptr);
}

int nidx_peek(const ndbm_handle *h, const char *key)
{
    if (!h || h->read_only || h->idx_fd < 0 || !key || !h->slot_page)
        return -1;
    size_t len = strlen(key);
    if (len > 0xffff)
        return -1;
    unsigned long before = h->changes.load();
    if ((before & 1) || h->pending)
        return -1;
    uint64_t hash = nidx_keyhash(h->hdr.seed, key, len);
    int found = -1, lo = 0;
    long leaf = peek_descend(h, key, (int)len, hash, &found);
    if (leaf < 0)
        found = -1;
    else if (leaf == 0 && found == 0)   // the root is the leaf
        found = peek_in_page(h, slot_image(h, 0), key, (int)len, hash, &lo);
    else if (leaf > 0) {
        // A leaf in memory is read under its slot's count; one that is not
        // is read from the file, which the writer changes only inside a
        // change of the handle's count (a split) or of one page at once.
        size_t s = slot_of(h, (uint32_t)leaf, 0);
        unsigned long q0 = h->slot_seq[s].load();
        found = -1;
        if (!(q0 & 1) && h->slot_page[s].load(std::memory_order_relaxed) == (uint32_t)leaf) {
            found = peek_in_page(h, slot_image(h, s), key, (int)len, hash, &lo);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (h->slot_seq[s].load(std::memory_order_relaxed) != q0)
                found = -1;
        } else {
            unsigned char buf[NIDX_PAGE];
            if (peek_read_leaf(h, (uint32_t)leaf, buf))
                found = peek_in_page(h, buf, key, (int)len, hash, &lo);
        }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return h->changes.load(std::memory_order_relaxed) == before ? found : -1;
}

void nidx_prefetch(const ndbm_handle *h, const char *key, nidx_prefetched *pf)
{
    pf->page = 0;
    if (!h || h->read_only || h->idx_fd < 0 || !key || !h->slot_page)
        return;
    size_t len = strlen(key);
    unsigned long before = h->changes.load();
    if (len > 0xffff || (before & 1) || h->pending)
        return;
    int found;
    long leaf = peek_descend(h, key, (int)len, nidx_keyhash(h->hdr.seed, key, len), &found);
    if (leaf <= 0)
        return;
    size_t s = slot_of(h, (uint32_t)leaf, 0);
    if (h->slot_page[s].load(std::memory_order_relaxed) == (uint32_t)leaf)
        return;   // in memory already
    pf->writes = h->slot_writes[s].load(std::memory_order_acquire);
    if (!peek_read_leaf(h, (uint32_t)leaf, pf->image))
        return;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (h->changes.load(std::memory_order_relaxed) != before)
        return;
    pf->handle = h->opened;
    pf->changes = before;
    pf->slot = s;
    pf->page = (uint32_t)leaf;
}

void nidx_install(ndbm_handle *h, const nidx_prefetched *pf)
{
    // The image is the page as it is when no page of its slot was written
    // since it was read, and nothing else in the index changed.
    if (!h || !pf->page || pf->handle != h->opened || h->idx_fd < 0 ||
        h->changes.load() != pf->changes ||
        h->slot_writes[pf->slot].load(std::memory_order_relaxed) != pf->writes ||
        h->slot_page[pf->slot].load(std::memory_order_relaxed) == pf->page)
        return;
    begin_slot(h, pf->slot);
    memcpy(slot_image(h, pf->slot), pf->image, NIDX_PAGE);
    h->slot_page[pf->slot].store(pf->page, std::memory_order_relaxed);
    end_slot(h, pf->slot);
}

// --- For tests and the benchmark -----------------------------------------------------------

int nidx_depth(ndbm_handle *h)
{
    if (!h || h->idx_fd < 0)
        return -1;
    check_cache(h);
    const unsigned char *p = h->hdr.page_count ? get_page(h, NIDX_ROOT, -1) : nullptr;
    return p ? pg_level(p) + 1 : -1;
}

long nidx_pages(ndbm_handle *h) { return h ? (long)h->hdr.page_count : -1; }

long long nidx_memory(const ndbm_handle *h)
{
    if (!h)
        return 0;
    return (long long)h->nslots * (NIDX_PAGE + 3 * (long long)sizeof(std::atomic<uint32_t>)) +
           (long long)(h->nkeys * sizeof(ndbm_handle::key_memo)) +
           (h->plan ? (long long)NIDX_JOURNAL * NIDX_PAGE : 0);
}
