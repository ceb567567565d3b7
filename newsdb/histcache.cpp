// History index page cache: the slots that hold page images, the change
// counts that let reads beside the lock see a change whole or not at all,
// every page read and write of the index file, and the reports of what
// failed (at most one line a minute of a kind). Called by the other files of
// the index with history_mutex held; histpeek.cpp reads the slots beside it.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "newsdb/histindex_parts.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/test_hooks.h"

constexpr uint32_t READONLY_SLOTS = 2 * NIDX_STACK + 4;

// --- Writes ---------------------------------------------------------------------------

static long fault_after = -1;   // writes until the test fault (-1: none)
static bool fault_fails = false;

void set_history_write_fault(long after, int fail)
{
    fault_after = after;
    fault_fails = fail != 0;
}

int nidx_write(int fd, const void *data, size_t len, long at)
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
static bool warn_pending = true;    // the damage warning still to be shown on stderr
nidx_log_window nidx_io_window;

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

// The first damage or I/O failure of the process is also told on stderr,
// with what is done about it.
static void warn_once(const char *text)
{
    if (warn_pending) {
        warn_pending = false;
        fprintf(stderr, "%s\n", text);
    }
}

void nidx_ioerror(nidx_index *x, const char *step, uint32_t page, int code, int err)
{
    char why[160];
    snprintf(why, sizeof why, "%s: %s", step, err ? strerror(err) : "short transfer");
    nidx_log_limited(&nidx_io_window, LOG_ERR, "%s page %u(%lld/%d)", why, page,
                     (long long)page * NIDX_PAGE, code);
    x->status.fault = "a page of the history index could not be read or written";
    warn_once(x->file.read_only
                  ? "History index unreadable: lookups fail until it reads again."
                  : "History index I/O failed: entries are refused while it lasts, "
                    "and a damaged index is rebuilt from the record file.");
}

void nidx_damaged(nidx_index *x, uint32_t page, const char *why)
{
    x->status.damaged = true;
    x->status.fault = "the history index is damaged";
    nidx_log_limited(&nidx_io_window, LOG_ERR, "History index %s: page %u damaged (%s)",
                     x->file.path.c_str(), page, why);
    if (x->file.read_only)
        warn_once("History index damaged: it is rebuilt from the record file when the "
                  "history is next opened for writing.");
}

void nidx_fail(nidx_index *x, const char *fault) { x->status.fault = fault; }

void nidx_clear_status(nidx_index *x)
{
    x->status.fault = nullptr;
    x->status.damaged = false;
}

void nidx_undamaged(nidx_index *x) { x->status.damaged = false; }

const char *nidx_fault(const nidx_index *x) { return x ? x->status.fault : nullptr; }

// --- Change counts ---------------------------------------------------------------------

void nidx_begin_change(nidx_index *x)
{
    if (x->cache.change_depth++ == 0) {
        x->cache.changes.fetch_add(1);
        std::atomic_thread_fence(std::memory_order_release);
    }
}

void nidx_end_change(nidx_index *x)
{
    if (--x->cache.change_depth == 0)
        x->cache.changes.fetch_add(1, std::memory_order_release);
}

// Brackets a change of cache slot s: a leaf slot has a count of its own (so
// that a store into one leaf leaves the checks of other leaves standing),
// the root's and inner pages' slots the handle's.
static void begin_slot(nidx_index *x, size_t s)
{
    if (s < x->cache.ninner) {
        nidx_begin_change(x);
    } else {
        x->cache.slot_seq[s].fetch_add(1);
        std::atomic_thread_fence(std::memory_order_release);
    }
}

static void end_slot(nidx_index *x, size_t s)
{
    if (s < x->cache.ninner)
        nidx_end_change(x);
    else
        x->cache.slot_seq[s].fetch_add(1, std::memory_order_release);
}

// --- Images shared with the reads beside the lock ---------------------------------------

static inline void store_word(unsigned char *dst, const unsigned char *src)
{
    uint64_t w;
    memcpy(&w, src, 8);
    __atomic_store_n((uint64_t *)(void *)dst, w, __ATOMIC_RELAXED);
}

// Eight words a turn: the entries a store shifts in a leaf are most of
// what it copies.
void nidx_store_words(unsigned char *dst, const unsigned char *src, size_t len)
{
    size_t i = 0;
    for (; i + 64 <= len; i += 64) {
        store_word(dst + i, src + i);
        store_word(dst + i + 8, src + i + 8);
        store_word(dst + i + 16, src + i + 16);
        store_word(dst + i + 24, src + i + 24);
        store_word(dst + i + 32, src + i + 32);
        store_word(dst + i + 40, src + i + 40);
        store_word(dst + i + 48, src + i + 48);
        store_word(dst + i + 56, src + i + 56);
    }
    for (; i + 8 <= len; i += 8)
        store_word(dst + i, src + i);
}

// --- Page cache -----------------------------------------------------------------------

size_t nidx_slot_of(const nidx_index *x, uint32_t n, int level)
{
    if (n == NIDX_ROOT)
        return 0;
    if (level != 0)
        return 1 + n % (x->cache.ninner - 1);
    return x->cache.ninner + n % (x->cache.nslots - x->cache.ninner);
}

const unsigned char *nidx_slot_image(const nidx_index *x, size_t s)
{
    return (const unsigned char *)(x->cache.slot_data.get() + s * (NIDX_PAGE / 8));
}

static unsigned char *slot_image(nidx_index *x, size_t s)
{
    return (unsigned char *)(x->cache.slot_data.get() + s * (NIDX_PAGE / 8));
}

int nidx_alloc_cache(nidx_index *x, long long bytes)
{
    nidx_cache &c = x->cache;
    size_t slots = READONLY_SLOTS;
    if (!x->file.read_only) {
        slots = bytes > 0 ? (size_t)(bytes / NIDX_SLOT_BYTES) : 0;
        if (slots < 8)
            slots = 8;
    }
    try {
        c.slot_data.reset(new uint64_t[slots * (NIDX_PAGE / 8)]);
        c.slot_page.reset(new std::atomic<uint32_t>[slots]);
        c.slot_seq.reset(new std::atomic<uint32_t>[slots]);
        c.slot_writes.reset(new std::atomic<uint32_t>[slots]);
        c.slot_dirty.reset(new bool[slots]());
        c.dirty_slots.reserve(slots);
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory for the history index cache (%zu pages)", slots);
        return -1;
    }
    for (size_t s = 0; s < slots; s++) {
        c.slot_page[s].store(0, std::memory_order_relaxed);
        c.slot_seq[s].store(0, std::memory_order_relaxed);
        c.slot_writes[s].store(0, std::memory_order_relaxed);
    }
    c.nslots = (uint32_t)slots;
    c.ninner = (uint32_t)(slots / 2 > 2 ? slots / 2 : 2);
    return 0;
}

void nidx_drop_cache(nidx_index *x)
{
    nidx_cache_lend(x, nullptr);
    nidx_begin_change(x);
    for (uint32_t s = 0; s < x->cache.nslots; s++)
        x->cache.slot_page[s].store(0, std::memory_order_relaxed);
    // The file was made anew (or is another writer's): what was kept is moot.
    for (uint32_t s : x->cache.dirty_slots)
        x->cache.slot_dirty[s] = false;
    x->cache.dirty_slots.clear();
    nidx_end_change(x);
}

// Writes the kept leaf of slot s: 0, or -1 (reported; it stays kept). A
// kept image is sealed here, as it goes out, rather than at each store into
// it; the reads beside the lock never look at its checksum word.
static int write_kept(nidx_index *x, size_t s)
{
    uint32_t n = x->cache.slot_page[s].load(std::memory_order_relaxed);
    unsigned char *d = slot_image(x, s);
    alignas(8) unsigned char sum[8];
    le_put(sum, 8, nidx_page_sum(d, n, x->jr.hdr.seed));
    nidx_store_words(d, sum, 8);
    if (nidx_write(x->file.fd, d, NIDX_PAGE, (long)n * NIDX_PAGE) < 0) {
        nidx_ioerror(x, "Write", n, 113, errno);
        return -1;
    }
    x->cache.slot_writes[s].fetch_add(1, std::memory_order_release);
    x->cache.slot_dirty[s] = false;
    return 0;
}

// Frees slot s for another page: its kept leaf is written first.
static int free_slot(nidx_index *x, size_t s)
{
    if (!x->cache.slot_dirty || !x->cache.slot_dirty[s])
        return 0;
    if (write_kept(x, s) < 0)
        return -1;
    auto &d = x->cache.dirty_slots;
    d.erase(std::find(d.begin(), d.end(), (uint32_t)s));
    return 0;
}

int nidx_write_kept(nidx_index *x)
{
    auto &d = x->cache.dirty_slots;
    // In page order, so the writes run along the file.
    std::sort(d.begin(), d.end(), [x](uint32_t a, uint32_t b) {
        return x->cache.slot_page[a].load(std::memory_order_relaxed) <
               x->cache.slot_page[b].load(std::memory_order_relaxed);
    });
    size_t left = 0;
    int rc = 0;
    for (uint32_t s : d) {
        if (write_kept(x, s) < 0) {
            d[left++] = s;
            rc = -1;
        }
    }
    d.resize(left);
    return rc;
}

void nidx_cache_lend(nidx_index *x, const nidx_prefetched *pf)
{
    const nidx_prefetched *was = x->cache.lent;
    if (!pf && was && x->tree.pg == was->image)
        nidx_reset_descent(x);   // the descent must not point at what goes back
    x->cache.lent = pf;
}

const unsigned char *nidx_get_page(nidx_index *x, uint32_t n, int level)
{
    const nidx_journal &jr = x->jr;
    if (jr.pending.load(std::memory_order_relaxed))
        for (int i = 0; i < jr.plan_n; i++)
            if (jr.plan_pages[i] == n)
                return jr.plan.get() + (size_t)i * NIDX_PAGE;
    if (const nidx_prefetched *pf = x->cache.lent)
        if (pf->page == n && (level < 0 || pg_level(pf->image) == level))
            return pf->image;
    size_t s = nidx_slot_of(x, n, level);
    unsigned char *d = slot_image(x, s);
    if (x->cache.slot_page[s].load(std::memory_order_relaxed) == n &&
        (level < 0 || pg_level(d) == level))
        return d;
    if (n != NIDX_ROOT && (n < NIDX_FIRST_DATA || n >= jr.hdr.page_count)) {
        nidx_damaged(x, n, "no such page");
        return nullptr;
    }
    if (free_slot(x, s) < 0)
        return nullptr;
    alignas(8) unsigned char img[NIDX_PAGE];
    begin_slot(x, s);
    x->cache.slot_page[s].store(0, std::memory_order_relaxed);
    ssize_t got = pread(x->file.fd, img, NIDX_PAGE, (off_t)n * NIDX_PAGE);
    const char *why = nullptr;
    if (got == NIDX_PAGE && nidx_page_ok(img, n, jr.hdr.seed, level, jr.hdr.page_count, &why)) {
        nidx_store_words(d, img, NIDX_PAGE);
        x->cache.slot_page[s].store(n, std::memory_order_relaxed);
    }
    end_slot(x, s);
    if (got < 0) {
        nidx_ioerror(x, "Read", n, 89, errno);
        return nullptr;
    }
    if (got != NIDX_PAGE) {
        nidx_damaged(x, n, "short read");
        return nullptr;
    }
    if (why) {
        nidx_damaged(x, n, why);
        return nullptr;
    }
    return d;
}

int nidx_put_page(nidx_index *x, uint32_t n, unsigned char *img, const nidx_change &c, bool kept)
{
    size_t s = nidx_slot_of(x, n, n == NIDX_ROOT ? -1 : pg_level(img));
    unsigned char *d = slot_image(x, s);
    bool holds_n = x->cache.slot_page[s].load(std::memory_order_relaxed) == n;
    // Another page's kept image goes to the file before the slot takes n.
    if (!holds_n && free_slot(x, s) < 0)
        return -1;
    kept = kept && n != NIDX_ROOT && pg_level(img) == 0 && !x->file.read_only;
    // Only the changed words go into a slot that holds the image's base; a
    // partial image is completed from its base where more is needed: whole
    // when it is written or stored whole, else at the edges of those words.
    bool in_place = c.base == d && holds_n;
    // The changed bytes widened to whole words, as they go into the slot.
    size_t lo = c.from & ~(size_t)7, hi = std::min((c.to + 7) & ~(size_t)7, (size_t)NIDX_PAGE);
    if (c.partial) {
        if (!kept || !in_place) {
            memcpy(img + NIDX_PAGE_HEAD, c.base + NIDX_PAGE_HEAD, c.from - NIDX_PAGE_HEAD);
            memcpy(img + c.to, c.base + c.to, NIDX_PAGE - c.to);
        } else {
            memcpy(img + lo, c.base + lo, c.from - lo);
            memcpy(img + c.to, c.base + c.to, hi - c.to);
        }
    }
    if (!kept)
        nidx_seal(img, n, x->jr.hdr.seed);   // a kept image is sealed when it is written
    if (x->cache.lent && x->cache.lent->page == n)
        x->cache.lent = nullptr;   // the page is written: the cache holds it now
    int rc = 0;
    if (!kept) {
        // Written before the slot's change begins: meanwhile the reads beside
        // the lock take the slot's image where the slot holds the page, and
        // elsewhere the file's page, whose checksum tells a page read while it
        // was written; the write count below tells a store that read it
        // before.
        rc = nidx_write(x->file.fd, img, NIDX_PAGE, (long)n * NIDX_PAGE);
        // A page of this slot's pages has changed in the file (or may have):
        // what a store read of them beside the lock is out of date.
        x->cache.slot_writes[s].fetch_add(1, std::memory_order_release);
    }
    int err = errno;
    begin_slot(x, s);
    bool was_kept = holds_n && x->cache.slot_dirty[s];
    if (rc < 0) {
        // The file's page is unknown now; a kept image stays (the change
        // failed, what was kept before it still goes to the file later).
        if (!was_kept)
            x->cache.slot_page[s].store(0, std::memory_order_relaxed);
    } else {
        if (in_place) {
            // Made from this slot's image: its head and what changed.
            nidx_store_words(d, img, NIDX_PAGE_HEAD);
            if (lo < hi)
                nidx_store_words(d + lo, img + lo, hi - lo);
        } else {
            nidx_store_words(d, img, NIDX_PAGE);
        }
        x->cache.slot_page[s].store(n, std::memory_order_relaxed);
    }
    end_slot(x, s);
    // Kept now, or written whole over what was kept (or the slot emptied).
    bool now_kept = rc == 0 ? kept : was_kept;
    if (now_kept != x->cache.slot_dirty[s]) {
        x->cache.slot_dirty[s] = now_kept;
        auto &dirty = x->cache.dirty_slots;
        if (now_kept)
            dirty.push_back((uint32_t)s);
        else
            dirty.erase(std::find(dirty.begin(), dirty.end(), (uint32_t)s));
    }
    if (rc < 0)
        nidx_ioerror(x, "Write", n, 113, err);
    return rc;
}
