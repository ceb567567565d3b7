// History index file and its crash protocol: opening (a writer locks other
// writers out, finishes a change its journal holds and checks what it finds),
// the header (how far the record file is indexed, written every few thousand
// stores and at a flush), changes of several pages through the journal, the
// rebuild from the record file (histbuild.cpp) of an index that is missing,
// old or damaged, and closing. A kill at any point leaves the old tree or one
// that the next open finishes. Called with history_mutex held.
#include <bit>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "newsdb/histindex_parts.h"
#include "newsdb/histrec.h"
#include "support/platform.h"
#include "support/test_hooks.h"

static long open_retry_ms = 1000;     // pause between attempts on a held index lock
static long long cache_budget = NIDX_CACHE_DEFAULT;
static std::atomic<unsigned long> handles_opened{0};   // tells the handles apart

constexpr long SYNC_EVERY = 4096;     // stores between two header writes

void nidx_retry_pause(long ms) { open_retry_ms = ms; }
void nidx_cache_budget(long long bytes) { cache_budget = bytes > 0 ? bytes : NIDX_CACHE_DEFAULT; }

// Takes hd as the header now in force, and publishes what the reads beside
// the lock use of it.
static void set_header(nidx_index *x, const nidx_header &hd)
{
    x->jr.hdr = hd;
    x->jr.seed.store(hd.seed, std::memory_order_relaxed);
    x->jr.page_count.store(hd.page_count, std::memory_order_relaxed);
}

// --- Header and journal -----------------------------------------------------------------

// Writes hd as the file's header; it names the record file indexed no
// further than the pages in the file hold (the durable end).
static int write_header(nidx_index *x, const nidx_header &hd)
{
    unsigned char b[NIDX_PAGE];
    nidx_header in_file = hd;
    if (in_file.indexed_end > x->jr.durable_end) {
        in_file.indexed_end = x->jr.durable_end;
        in_file.entries = x->jr.durable_entries;
    }
    nidx_encode_header(in_file, b);
    if (nidx_write(x->file.fd, b, NIDX_PAGE, 0) < 0) {
        x->jr.header_unsure = true;
        nidx_ioerror(x, "Write", 0, 113, errno);
        return -1;
    }
    x->jr.header_unsure = false;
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

int nidx_finish_pending(nidx_index *x)
{
    nidx_journal &jr = x->jr;
    if (!jr.pending.load(std::memory_order_relaxed))
        return jr.header_unsure ? write_header(x, jr.hdr) : 0;
    nidx_begin_change(x);
    int rc = 0;
    for (int i = 0; i < jr.plan_n && rc == 0; i++) {
        unsigned char *img = jr.plan.get() + (size_t)i * NIDX_PAGE;
        unsigned char copy[NIDX_PAGE];
        memcpy(copy, img, NIDX_PAGE);   // reads still take the image while pending
        rc = nidx_put_page(x, jr.plan_pages[i], copy);
    }
    if (rc == 0) {
        nidx_header done = jr.hdr;
        done.jcount = 0;
        rc = write_header(x, done);
        if (rc == 0) {
            set_header(x, done);
            jr.pending.store(false, std::memory_order_relaxed);
            jr.plan_n = 0;
        }
    }
    nidx_end_change(x);
    return rc;
}

// One page in place at once; several, and any that need new pages (up to
// next), through the journal: the new pages are allocated, the images
// written to the journal area, the header names them (the change is then
// made, whatever follows), they are written in place and the header lets
// them go. A failure before the header's write changes nothing.
unsigned char *nidx_plan_buffer(nidx_index *x) { return x->jr.plan.get(); }

int nidx_apply_plan(nidx_index *x, const uint32_t *pages, int n, uint32_t next, long pos,
                    const nidx_change &c)
{
    nidx_journal &jr = x->jr;
    unsigned char *plan = jr.plan.get();
    memcpy(jr.plan_pages, pages, (size_t)n * sizeof *pages);
    jr.plan_n = n;
    // An entry added to one page in place may wait in the cache: its line
    // lies past the durable end, so a kill before the page is written makes
    // the next open enter it again.
    if (jr.plan_n == 1 && next == jr.hdr.page_count)
        return nidx_put_page(x, jr.plan_pages[0], plan, c,
                             pos >= 0 && (uint64_t)pos >= jr.durable_end);
    // The reads beside the lock see the change whole or not at all: it
    // begins for them when the header that names the journal is written,
    // since neither the new pages nor the journal area are read beside it.
    int rc = -1;
    bool begun = false;
    uint32_t had = jr.hdr.page_count;
    int err = next > had ? posix_fallocate(x->file.fd, (off_t)had * NIDX_PAGE,
                                           (off_t)(next - had) * NIDX_PAGE)
                         : 0;
    if (err != 0) {
        nidx_fail(x, "the history index cannot grow");
        nidx_log_limited(&nidx_io_window, LOG_ERR, "History index %s cannot grow to %u pages: %s",
                         x->file.path.c_str(), next, strerror(err));
        goto done;
    }
    for (int i = 0; i < jr.plan_n; i++)
        nidx_seal(plan + (size_t)i * NIDX_PAGE, jr.plan_pages[i], jr.hdr.seed);
    if (nidx_write(x->file.fd, plan, (size_t)jr.plan_n * NIDX_PAGE,
                   (long)NIDX_JOURNAL_FIRST * NIDX_PAGE) < 0) {
        nidx_ioerror(x, "Write", NIDX_JOURNAL_FIRST, 113, errno);
        goto done;
    }
    {
        nidx_header c = jr.hdr;
        c.page_count = next;
        c.jcount = (uint32_t)jr.plan_n;
        c.jpos = (uint64_t)pos;
        c.jsum = journal_sum(plan, jr.plan_pages, jr.plan_n);
        memcpy(c.jpages, jr.plan_pages, sizeof jr.plan_pages);
        if (write_header(x, c) < 0)
            goto done;
        nidx_begin_change(x);
        begun = true;
        set_header(x, c);
        jr.pending.store(true, std::memory_order_relaxed);
    }
    rc = 0;
    nidx_finish_pending(x);   // what fails here is done by the next change or the next open
done:
    if (begun)
        nidx_end_change(x);
    return rc;
}

// The journal of a change cut short by the end of the last writer: its
// pages written in place. nullptr when done (or there was none), else why
// the index must be built again.
static const char *replay_journal(nidx_index *x, long rec_size)
{
    nidx_journal &jr = x->jr;
    int n = (int)jr.hdr.jcount;
    if (n == 0)
        return nullptr;
    unsigned char *plan = jr.plan.get();
    ssize_t want = (ssize_t)n * NIDX_PAGE;
    if (pread(x->file.fd, plan, (size_t)want, (off_t)NIDX_JOURNAL_FIRST * NIDX_PAGE) != want)
        return "with an unreadable journal";
    for (int i = 0; i < n; i++) {
        uint32_t t = jr.hdr.jpages[i];
        if ((t != NIDX_ROOT && (t < NIDX_FIRST_DATA || t >= jr.hdr.page_count)) ||
            !nidx_page_ok(plan + (size_t)i * NIDX_PAGE, t, jr.hdr.seed, -1, jr.hdr.page_count,
                          nullptr))
            return "with a damaged journal";
    }
    if (journal_sum(plan, jr.hdr.jpages, n) != jr.hdr.jsum)
        return "with a damaged journal";
    if ((long)jr.hdr.jpos >= rec_size)
        return "with a journal for a line the record file lacks";
    memcpy(jr.plan_pages, jr.hdr.jpages, sizeof jr.plan_pages);
    jr.plan_n = n;
    jr.pending.store(true, std::memory_order_relaxed);
    if (nidx_finish_pending(x) < 0)
        return "with a journal that cannot be written out";
    ksyslog(LOG_WARNING, "History index %s: a change of %d pages cut short was finished "
            "from its journal", x->file.path.c_str(), n);
    return nullptr;
}

int nidx_sync(nidx_index *x)
{
    if (!x || x->file.read_only || x->file.fd < 0 ||
        (!x->jr.hdr_dirty && !x->jr.header_unsure && x->cache.dirty_slots.empty()))
        return 0;
    // The leaves kept in the cache first: then the header may say that every
    // line indexed so far is in the file's pages.
    if (nidx_write_kept(x) < 0)
        return -1;
    x->jr.durable_end = x->jr.hdr.indexed_end;
    x->jr.durable_entries = x->jr.hdr.entries;
    int rc = x->jr.pending.load(std::memory_order_relaxed) ? nidx_finish_pending(x)
                                                           : write_header(x, x->jr.hdr);
    if (rc == 0) {
        x->jr.hdr_dirty = false;
        x->jr.syncs_due = 0;
    }
    return rc;
}

void nidx_indexed(nidx_index *x, long end)
{
    if (!x || end < 0 || (uint64_t)end <= x->jr.hdr.indexed_end)
        return;
    x->jr.hdr.indexed_end = (uint64_t)end;
    x->jr.hdr_dirty = true;
    if (++x->jr.syncs_due >= SYNC_EVERY)
        nidx_sync(x);
}

long nidx_indexed_end(const nidx_index *x) { return (long)x->jr.hdr.indexed_end; }

void nidx_count_entry(nidx_index *x)
{
    x->jr.hdr.entries++;
    x->jr.hdr_dirty = true;
}

// --- Rebuilding -------------------------------------------------------------------------

// The empty index: header, empty root, journal area. 0 or -1 (logged).
static int format_index(nidx_index *x, uint64_t seed, uint32_t flags)
{
    nidx_header hd;
    hd.page_count = NIDX_FIRST_DATA;
    hd.seed = seed;
    hd.flags = flags;
    x->jr.durable_end = hd.indexed_end;
    x->jr.durable_entries = hd.entries;
    unsigned char root[NIDX_PAGE];
    pg_clear(root, 0);
    nidx_seal(root, NIDX_ROOT, seed);
    int err = 0;
    if (ftruncate(x->file.fd, (off_t)NIDX_FIRST_DATA * NIDX_PAGE) < 0)
        err = errno;
    else
        err = posix_fallocate(x->file.fd, 0, (off_t)NIDX_FIRST_DATA * NIDX_PAGE);
    if (err == 0 && nidx_write(x->file.fd, root, NIDX_PAGE, (long)NIDX_ROOT * NIDX_PAGE) < 0)
        err = errno;
    if (err != 0) {
        ksyslog(LOG_ERR, "Resize %s: %s", x->file.path.c_str(), strerror(err));
        return -1;
    }
    if (write_header(x, hd) < 0)
        return -1;
    nidx_begin_change(x);
    set_header(x, hd);
    x->jr.pending.store(false, std::memory_order_relaxed);
    x->jr.plan_n = 0;
    nidx_end_change(x);
    x->jr.hdr_dirty = false;
    nidx_drop_cache(x);
    return 0;
}

long nidx_rebuild(nidx_index *x, long upto, const char *why)
{
    if (!x || x->file.read_only || x->file.fd < 0 || !x->file.rec)
        return -1;
    const char *name = x->file.path.c_str();
    ksyslog(LOG_WARNING, "History index %s %s, rebuilding it", name, why);
    fprintf(stderr, "History index %s %s: rebuilding it from the record file\n", name, why);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    uint64_t seed = nidx_new_seed();
    // Marked first: a build cut short leaves an index that is built again.
    nidx_begin_change(x);
    long entries = -1;
    uint32_t pages = 0;
    if (format_index(x, seed, NIDX_NEEDS_REBUILD) == 0) {
        std::string dir = x->file.path;
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
        entries = nidx_build_pages(x->file.rec, upto, x->file.fd, seed, dir.c_str(), &pages);
    }
    if (entries >= 0) {
        nidx_header hd = x->jr.hdr;
        hd.flags = 0;
        hd.page_count = pages;
        hd.entries = (uint64_t)entries;
        hd.indexed_end = (uint64_t)upto;
        x->jr.durable_end = hd.indexed_end;   // the build wrote every page
        x->jr.durable_entries = hd.entries;
        if (write_header(x, hd) < 0)
            entries = -1;
        else
            set_header(x, hd);
    }
    nidx_drop_cache(x);
    nidx_undamaged(x);
    nidx_reset_descent(x);
    nidx_end_change(x);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    if (entries < 0) {
        ksyslog(LOG_ERR, "History index %s could not be rebuilt: it is rebuilt at the next "
                "start, entries are refused until then", name);
        fputs("History index could not be rebuilt: it is marked and rebuilt when the history "
              "is next opened for writing.\n", stderr);
        nidx_fail(x, "the history index could not be rebuilt");
        x->jr.unusable = true;
        return -1;
    }
    x->jr.unusable = false;
    ksyslog(LOG_WARNING, "History index rebuilt from %s: %ld entries in %.1f s", name, entries,
            secs);
    fprintf(stderr, "History index rebuilt: %ld entries in %.1f s\n", entries, secs);
    return entries;
}

// --- Opening and closing ----------------------------------------------------------------

// Whether the root and the pages down its leftmost side read and check.
static bool leftmost_path_ok(nidx_index *x)
{
    const unsigned char *p = nidx_get_page(x, NIDX_ROOT, -1);
    if (!p)
        return false;
    for (int level = pg_level(p) - 1; level >= 0; level--)
        if (!(p = nidx_get_page(x, pg_leftmost(p), level)))
            return false;
    return true;
}

// Reads and decodes the header: nullptr, or why the index must be built again.
static const char *read_header(nidx_index *x, off_t len)
{
    unsigned char b[NIDX_PAGE];
    if (len < NIDX_PAGE || pread(x->file.fd, b, NIDX_PAGE, 0) != NIDX_PAGE) {
        if (len % NIDX_OLD_PAGE != 0)
            ksyslog(LOG_ERR, "Inconsistent index size %ld", (long)len);
        return len % NIDX_OLD_PAGE == 0 ? "is of the old layout" : "has an inconsistent size";
    }
    int rc = nidx_decode_header(b, &x->jr.hdr);
    x->jr.durable_end = x->jr.hdr.indexed_end;
    x->jr.durable_entries = x->jr.hdr.entries;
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
static const char *check_index(nidx_index *x, off_t len, long rec_size)
{
    const nidx_header &hd = x->jr.hdr;
    if (len == 0)
        return rec_size > 0 ? "is missing" : nullptr;
    if (const char *why = read_header(x, len))
        return why;
    if (hd.flags & NIDX_NEEDS_REBUILD)
        return "is marked for rebuilding";
    if (const char *why = replay_journal(x, rec_size))
        return why;
    off_t want = (off_t)hd.page_count * NIDX_PAGE;
    if (len < want)
        return "is shorter than its header says";
    if (len > want) {
        ksyslog(LOG_WARNING, "History index %s: %ld pages past its end dropped",
                x->file.path.c_str(), (long)((len - want) / NIDX_PAGE));
        if (ftruncate(x->file.fd, want) < 0)
            ksyslog(LOG_ERR, "Resize %s: %s", x->file.path.c_str(), strerror(errno));
    }
    if ((long)hd.indexed_end > rec_size)
        return "is ahead of the record file";
    if (!hrec_line_ends_at(x->file.rec, (long)hd.indexed_end))
        return "does not end at a line of the record file";
    if (!leftmost_path_ok(x))
        return "has a damaged root or leftmost path";
    return nullptr;
}

// The cache, the change buffer and the ring, from the budget (a read-only
// handle: a few slots for one descent, neither of the others). 0 or -1 (logged).
static int alloc_parts(nidx_index *x)
{
    const size_t plan_bytes = (size_t)NIDX_JOURNAL * NIDX_PAGE;
    size_t ring = 0;
    long long rest = 0;
    if (!x->file.read_only) {
        ring = nidx_ring_places(cache_budget);
        rest = cache_budget - (long long)(ring * NIDX_MEMO_BYTES) - (long long)plan_bytes;
    }
    if (nidx_alloc_cache(x, rest) < 0)
        return -1;
    bool made = true;
    try {
        if (!x->file.read_only)
            x->jr.plan.reset(new unsigned char[plan_bytes]);
    } catch (const std::bad_alloc &) {
        made = false;
    }
    if (!made || nidx_alloc_ring(x, ring) < 0) {
        ksyslog(LOG_ERR, "Out of memory for the history index cache (%zu pages)",
                (size_t)x->cache.nslots);
        return -1;
    }
    return 0;
}

nidx_index *nidx_open(const char *path, hrec_file *rec, int read_only)
{
    int flags = (read_only ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC;
    int fd = open(path, flags, 0666);
    if (fd < 0) {
        ksyslog(LOG_ERR, "%s: %s", path, strerror(errno));
        return nullptr;
    }
    // Writers deny other writers; readers take no lock, so they let writers in.
    if (!read_only) {
        int attempt = 1;
        while (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            int err = errno;
            if (err != EWOULDBLOCK || attempt >= 20) {
                ksyslog(LOG_ERR, "%s: %s", path, strerror(err));
                close(fd);
                return nullptr;
            }
            attempt++;
            ms_sleep(open_retry_ms);
        }
    }
    off_t len = lseek(fd, 0, SEEK_END);
    if (len < 0) {
        ksyslog(LOG_ERR, "Seek end %s: %s", path, strerror(errno));
        close(fd);
        return nullptr;
    }
    nidx_index *x = new nidx_index;
    x->file.fd = fd;
    x->file.path = path;
    x->file.read_only = read_only != 0;
    x->file.opened = ++handles_opened;
    x->file.rec = rec;
    x->jr.hdr.page_count = 0;   // a reader of a missing index finds nothing
    int rc = alloc_parts(x);
    if (rc == 0 && read_only) {
        const char *why = len > 0 ? read_header(x, len) : nullptr;
        if (why) {
            ksyslog(LOG_ERR, "History index %s %s: it is rebuilt when the history is next "
                    "opened for writing", path, why);
            rc = -1;
        }
    } else if (rc == 0) {
        long rec_size = hrec_size(rec);
        if (rec_size < 0)
            rec_size = 0;
        const char *why = check_index(x, len, rec_size);
        if (len == 0 && !why)
            rc = format_index(x, nidx_new_seed(), 0);
        else if (why)
            rc = nidx_rebuild(x, rec_size, why) < 0 ? -1 : 0;
    }
    if (rc < 0) {
        close(fd);
        delete x;
        return nullptr;
    }
    set_header(x, x->jr.hdr);
    return x;
}

int nidx_close(nidx_index *x)
{
    if (!x)
        return 0;
    nidx_sync(x);
    int rc = close(x->file.fd);
    delete x;
    return rc;
}

void nidx_refresh(nidx_index *x)
{
    if (!x->file.read_only)
        return;
    nidx_drop_cache(x);
    hrec_forget(x->file.rec);   // the writer may have cancelled the buffered line
    struct stat st;
    x->jr.hdr.page_count = 0;
    if (fstat(x->file.fd, &st) == 0 && st.st_size > 0 && read_header(x, st.st_size))
        x->jr.hdr.page_count = 0;
}

long nidx_pages(const nidx_index *x) { return x ? (long)x->jr.hdr.page_count : -1; }

// --- For tests --------------------------------------------------------------------------------

long long nidx_memory(const nidx_index *x)
{
    if (!x)
        return 0;
    return (long long)x->cache.nslots * NIDX_SLOT_BYTES +
           (long long)(x->ring.nkeys * NIDX_MEMO_BYTES) +
           (x->jr.plan ? (long long)NIDX_JOURNAL * NIDX_PAGE : 0);
}
