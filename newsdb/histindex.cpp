// History index: the B-tree of 1024-byte pages in base + ".idx". Entries hold
// a key's length and 8-byte hash and the record position of its line; the key
// text is remembered for the lines stored last, else read from the record
// line, when length and hash agree. No lock of its own: history.cpp calls it
// with history_mutex held, but for nidx_peek, which runs beside the holder.
#include "newsdb/histindex.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/platform.h"
#include "support/test_hooks.h"

static bool idx_trace = false;        // index trace switch
static bool warn_pending = true;      // corruption warning still to be shown on stderr
static long open_retry_ms = 1000;     // pause between attempts on a held index lock

// Places in the handle's ring of remembered keys.
constexpr size_t KEY_MEMO_SLOTS = 65536;

void nidx_debug(int on) { idx_trace = on != 0; }
void nidx_retry_pause(long ms) { open_retry_ms = ms; }

// --- Encoding: explicit little-endian fields --------------------------------

static int16_t get16(const unsigned char *b) { return (int16_t)(uint16_t)(b[0] | (b[1] << 8)); }
static int32_t get32(const unsigned char *b)
{
    return (int32_t)((uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) |
                     ((uint32_t)b[3] << 24));
}
static void put16(unsigned char *b, int16_t v)
{
    uint16_t u = (uint16_t)v;
    b[0] = (unsigned char)u;
    b[1] = (unsigned char)(u >> 8);
}
static void put32(unsigned char *b, int32_t v)
{
    uint32_t u = (uint32_t)v;
    for (int i = 0; i < 4; i++)
        b[i] = (unsigned char)(u >> (8 * i));
}

// 0, or -1 when the count is out of range (a page not written by this code).
static int decode_page(const unsigned char *b, nidx_page *p)
{
    p->leftmost = get16(b);
    p->count = get16(b + 2);
    if (p->count < 0 || p->count > NIDX_ENTRIES)
        return -1;
    for (int i = 0; i < p->count; i++) {
        const unsigned char *e = b + 4 + i * NIDX_ENTRY_BYTES;
        p->e[i].pos = get32(e);
        p->e[i].child = get16(e + 4);
        p->e[i].keylen = get16(e + 6);
        memcpy(p->e[i].hash, e + 8, 8);
    }
    return 0;
}

// Unused slots are written as zeros.
static void encode_page(const nidx_page *p, unsigned char *b)
{
    memset(b, 0, INDEX_PAGE_SIZE);
    put16(b, p->leftmost);
    put16(b + 2, p->count);
    for (int i = 0; i < p->count; i++) {
        unsigned char *e = b + 4 + i * NIDX_ENTRY_BYTES;
        put32(e, p->e[i].pos);
        put16(e + 4, p->e[i].child);
        put16(e + 6, p->e[i].keylen);
        memcpy(e + 8, p->e[i].hash, 8);
    }
}

// --- Page handling ------------------------------------------------------------

// Logs a failed page transfer; the first one in the process also warns on stderr.
static void nidx_ioerror(const char *step, int page, long offset, int code, int err)
{
    char why[160];
    snprintf(why, sizeof why, "%s: %s", step, err ? strerror(err) : "short transfer");
    ksyslog(LOG_ERR, "%s page %d(%ld/%d)", why, page, offset, code);
    if (warn_pending) {
        warn_pending = false;
        fputs("History may be corrupted, run 'expire -rv'.\n", stderr);
    }
}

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

static void cache_put(ndbm_handle *h, int n, const nidx_page &p)
{
    begin_change(h);
    if ((size_t)n >= h->cache.size()) {
        size_t want = (size_t)n + 1 + h->cache.size() / 2;
        h->cache.resize(want < (size_t)NIDX_MAX_PAGES ? want : (size_t)NIDX_MAX_PAGES);
        h->cache_ok.resize(h->cache.size(), 0);
    }
    h->cache[(size_t)n] = p;
    h->cache_ok[(size_t)n] = 1;
    end_change(h);
}

static void cache_drop(ndbm_handle *h, int n)
{
    if (n >= 0 && (size_t)n < h->cache_ok.size()) {
        begin_change(h);
        h->cache_ok[(size_t)n] = 0;
        end_change(h);
    }
}

static bool cached(const ndbm_handle *h, int n)
{
    return n >= 0 && (size_t)n < h->cache_ok.size() && h->cache_ok[(size_t)n];
}

// Page n as cached, read from the file when not yet cached; NULL on failure
// (logged). The cache never moves (its capacity is reserved at open), so the
// pointer stays valid until the page is written again.
static const nidx_page *cached_page(ndbm_handle *h, int n)
{
    if (cached(h, n))
        return &h->cache[(size_t)n];
    long off = (long)n * INDEX_PAGE_SIZE;
    if (n < 0 || n >= NIDX_MAX_PAGES) {
        nidx_ioerror("Seek", n, off, 84, EINVAL);
        return nullptr;
    }
    unsigned char b[INDEX_PAGE_SIZE];
    ssize_t got = pread(h->idx_fd, b, sizeof b, off);
    if (got != INDEX_PAGE_SIZE) {
        nidx_ioerror("Read", n, off, 89, got < 0 ? errno : 0);
        return nullptr;
    }
    nidx_page p;
    if (decode_page(b, &p) < 0) {
        nidx_ioerror("Read", n, off, 89, EILSEQ);
        return nullptr;
    }
    cache_put(h, n, p);
    return &h->cache[(size_t)n];
}

// A copy of page n. 0 or -1 (logged).
static int fetch_page(ndbm_handle *h, int n, nidx_page *p)
{
    const nidx_page *c = cached_page(h, n);
    if (!c)
        return -1;
    p->leftmost = c->leftmost;
    p->count = c->count;
    memcpy(p->e, c->e, sizeof(nidx_entry) * (size_t)c->count);
    return 0;
}

// Makes page n current, dirty flag clear; never writes the old page back.
// Searching reads the page in place (h->pg); an insertion copies it into
// the page image h->page before changing it.
static int nidx_readpage(ndbm_handle *h, int n)
{
    h->cur_page = n;
    h->dirty = false;
    h->pg = cached_page(h, n);
    if (!h->pg) {
        h->cur_page = -1;
        return -1;
    }
    return 0;
}

static int nidx_writepage(ndbm_handle *h)
{
    if (!h->dirty)
        return 0;
    h->dirty = false;
    int n = h->cur_page;
    long off = (long)n * INDEX_PAGE_SIZE;
    if (n < 0 || n >= NIDX_MAX_PAGES) {
        nidx_ioerror("Seek", n, off, 108, EINVAL);
        return -1;
    }
    unsigned char b[INDEX_PAGE_SIZE];
    encode_page(&h->page, b);
    ssize_t put = pwrite(h->idx_fd, b, sizeof b, off);
    if (put != INDEX_PAGE_SIZE) {
        cache_drop(h, n);     // the file's content is unknown now: read it again
        nidx_ioerror("Write", n, off, 113, put < 0 ? errno : 0);
        return -1;
    }
    cache_put(h, n, h->page);
    h->pg = &h->cache[(size_t)n];
    return 0;
}

// Writes image p as page n.
static int write_image(ndbm_handle *h, int n, const nidx_page &p)
{
    h->cur_page = n;
    h->page = p;
    h->dirty = true;
    return nidx_writepage(h);
}

static int nidx_pushpage(ndbm_handle *h, int child)
{
    if (nidx_writepage(h) < 0)
        return -1;
    if (h->depth >= NIDX_STACK) {
        ksyslog(LOG_ERR, "Index stack overflow");
        return -1;
    }
    h->stack[h->depth++] = (int16_t)h->cur_page;
    return nidx_readpage(h, child);
}

static int nidx_poppage(ndbm_handle *h)
{
    if (nidx_writepage(h) < 0)
        return -1;
    if (h->depth <= 0) {
        ksyslog(LOG_ERR, "Index stack underflow");
        return -1;
    }
    return nidx_readpage(h, h->stack[--h->depth]);
}

// Allocates the next page number; the caller fills the image and writes it.
static int nidx_newpage(ndbm_handle *h)
{
    int n = h->page_count++;
    h->cur_page = n;
    h->dirty = false;
    return n;
}

// --- Opening and closing ----------------------------------------------------------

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
    h->read_only = read_only != 0;
    h->cache.clear();
    h->cache_ok.clear();
    h->cache.reserve(NIDX_MAX_PAGES);   // pages never move: h->pg points into it
    h->cache_ok.reserve(NIDX_MAX_PAGES);
    h->keys.assign(read_only ? 0 : KEY_MEMO_SLOTS, ndbm_handle::key_memo{});
    h->pg = nullptr;
    if (len == 0) {
        // A new index: one empty root page.
        if (!read_only && ftruncate(fd, INDEX_PAGE_SIZE) < 0) {
            ksyslog(LOG_ERR, "Resize %s: %s", path, strerror(errno));
            close(fd);
            h->idx_fd = -1;
            return -1;
        }
        nidx_page root{};
        cache_put(h, 0, root);   // a read-only handle sees the empty root without a file page
        h->page_count = 1;
    } else if (len % INDEX_PAGE_SIZE != 0) {
        ksyslog(LOG_ERR, "Inconsistent index size %ld", (long)len);
        close(fd);
        h->idx_fd = -1;
        return -1;
    } else {
        h->page_count = (int)(len / INDEX_PAGE_SIZE);
    }
    h->cur_page = -1;
    h->dirty = false;
    h->probed = false;
    h->depth = 0;
    return 0;
}

int nidx_exit(ndbm_handle *h)
{
    if (!h)
        return 0;
    if (h->idx_fd < 0)
        return 0;
    nidx_writepage(h);
    int rc = close(h->idx_fd);
    h->idx_fd = -1;
    h->cache.clear();
    h->cache_ok.clear();
    h->cur_page = -1;
    return rc;
}

long nidx_maxpos(ndbm_handle *h)
{
    long most = -1;
    for (int n = 0; n < h->page_count; n++) {
        const nidx_page *p = cached_page(h, n);
        if (!p)
            return -2;
        for (int i = 0; i < p->count; i++)
            if (p->e[i].pos > most)
                most = p->e[i].pos;
    }
    return most;
}

int nidx_clear(ndbm_handle *h)
{
    nidx_page root{};
    unsigned char b[INDEX_PAGE_SIZE];
    encode_page(&root, b);
    if (ftruncate(h->idx_fd, INDEX_PAGE_SIZE) < 0 ||
        pwrite(h->idx_fd, b, sizeof b, 0) != INDEX_PAGE_SIZE) {
        nidx_ioerror("Write", 0, 0, 113, errno);
        return -1;
    }
    begin_change(h);
    h->cache.clear();
    h->cache_ok.clear();
    cache_put(h, 0, root);
    end_change(h);
    h->page_count = 1;
    h->cur_page = -1;
    h->pg = nullptr;
    h->dirty = false;
    h->probed = false;
    h->depth = 0;
    return 0;
}

// A read-only handle shares the file with a writer in another process, and
// file times are too coarse to tell whether that writer changed a page: its
// cached pages last one operation only, and the page count is read afresh.
static void check_cache(ndbm_handle *h)
{
    if (!h->read_only)
        return;
    h->cache.clear();
    h->cache_ok.clear();
    h->bufpos = -1;   // the writer may have cancelled the buffered line
    struct stat st;
    if (fstat(h->idx_fd, &st) < 0)
        return;
    if (st.st_size == 0) {
        nidx_page root{};
        cache_put(h, 0, root);
        h->page_count = 1;
    } else {
        h->page_count = (int)(st.st_size / INDEX_PAGE_SIZE);
    }
}

// --- The tree ----------------------------------------------------------------------

void nidx_hash(const char *key, int len, unsigned char out[8])
{
    const unsigned char *k = (const unsigned char *)key;
    int w = len / 4;
    if (w > 8)
        w = 8;
    uint32_t h0 = 0, h1 = 0;
    for (int r = 0; 2 * r + 2 <= w; r++) {
        const unsigned char *a = k + 8 * r, *b = a + 4;
        uint32_t wa = (uint32_t)a[0] | ((uint32_t)a[1] << 8) | ((uint32_t)a[2] << 16) |
                      ((uint32_t)a[3] << 24);
        uint32_t wb = (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) |
                      ((uint32_t)b[3] << 24);
        h0 ^= wa << r;
        h1 ^= wb << r;
    }
    for (int i = 0; i < 4; i++) {
        out[i] = (unsigned char)(h0 >> (8 * i));
        out[4 + i] = (unsigned char)(h1 >> (8 * i));
    }
    for (int i = 0; i < 8; i++)
        if (out[i] < 0x20)
            out[i] = (unsigned char)(out[i] + 0x20);
}

// Reads the record line at pos into the record buffer (at most HISTLINE_READ
// bytes with its line feed and NUL, as one buffered line read would), cut at
// its line feed. Lines still in the stream's buffer are written out first.
// A positioned read leaves the stream alone and costs one system call.
int ndbm_readrecord(ndbm_handle *h, long pos, const char *seek_what)
{
    h->bufpos = -1;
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
        ssize_t got = pread(fd, h->recbuf + have, want - have, pos + (long)have);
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
    if (!h || h->keys.empty() || pos < 0 || pos > INT32_MAX)
        return;
    size_t n = h->keys.size();
    if (h->keys_stored > 0 && h->keys[(h->keys_stored - 1) % n].pos >= pos)
        return;   // not after the last one: the ring keeps its order
    ndbm_handle::key_memo &m = h->keys[h->keys_stored % n];
    begin_change(h);
    m.pos = (int32_t)pos;
    m.len = len <= (size_t)NIDX_MEMO_KEY ? (uint8_t)len : 0;
    memcpy(m.key, key, m.len);
    h->keys_stored++;
    end_change(h);
}

void nidx_forget_from(ndbm_handle *h, long pos)
{
    if (!h || h->keys.empty())
        return;
    size_t n = h->keys.size();
    begin_change(h);
    while (h->keys_stored > 0 && h->keys[(h->keys_stored - 1) % n].pos >= pos)
        h->keys_stored--;
    end_change(h);
}

// Compares key (len characters) with the remembered key of the line at pos:
// the sign of the difference, or INT32_MIN when that key is not remembered.
// The ring is searched by position (its entries ascend); a peek may see it
// change meanwhile, so every index read stays inside it.
static int memo_compare(const ndbm_handle *h, const char *key, int len, long pos)
{
    size_t n = h->keys.size();
    uint64_t stored = h->keys_stored;
    if (n == 0 || stored == 0)
        return INT32_MIN;
    uint64_t lo = stored > n ? stored - n : 0, hi = stored;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        const ndbm_handle::key_memo &m = h->keys[mid % n];
        if (m.pos == pos) {
            if (m.len != len || len > NIDX_MEMO_KEY)
                return INT32_MIN;
            return memcmp(key, m.key, (size_t)len);
        }
        if (m.pos < pos)
            lo = mid + 1;
        else
            hi = mid;
    }
    return INT32_MIN;
}

// Key order: length, then hash bytes, then key text. A record line that
// cannot be read sets cmp_error (the caller fails the operation).
static int nidx_compare(ndbm_handle *h, const char *key, int len, const unsigned char *hash,
                        const nidx_entry &e)
{
    if (len != e.keylen)
        return len - e.keylen;
    int c = memcmp(hash, e.hash, 8);
    if (c != 0)
        return c;
    // A remembered key tells a different one apart; an equal one is read,
    // so that the caller finds its line in the record buffer as before.
    if (int m = memo_compare(h, key, len, e.pos); m != INT32_MIN && m != 0)
        return m;
    if (load_record(h, e.pos) < 0) {
        h->cmp_error = true;
        return 1;
    }
    return strncmp(key, h->recbuf, (size_t)len);
}

// Number of entries of the current page that sort before the key, or -1 -
// slot when the key equals the entry in that slot; INT32_MIN on a read failure.
static int page_slot(ndbm_handle *h, const char *key, int len, const unsigned char *hash)
{
    int lo = 0, hi = h->pg->count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        int c = nidx_compare(h, key, len, hash, h->pg->e[mid]);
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

// From the current page down: the slot of the equal entry (>= 0), -1 not
// found (the current page is the leaf where the key belongs), -2 failure.
static int nidx_search(ndbm_handle *h, const char *key, int len, const unsigned char *hash)
{
    for (;;) {
        int p = page_slot(h, key, len, hash);
        if (p == INT32_MIN)
            return -2;
        if (p < 0)
            return -1 - p;
        int child = p > 0 ? h->pg->e[p - 1].child : h->pg->leftmost;
        if (child == 0)
            return -1;
        if (nidx_pushpage(h, child) < 0)
            return -2;
    }
}

static int peek_pages(const ndbm_handle *h, const char *key, int len, const unsigned char *hash);

int nidx_peek(const ndbm_handle *h, const char *key)
{
    if (!h || h->read_only || h->idx_fd < 0 || !key)
        return -1;
    int len = (int)strlen(key);
    if (len > INT16_MAX)
        return -1;
    unsigned char hash[8];
    nidx_hash(key, len, hash);
    unsigned long before = h->changes.load();
    if (before & 1)
        return -1;
    int found = peek_pages(h, key, len, hash);
    std::atomic_thread_fence(std::memory_order_acquire);
    return h->changes.load(std::memory_order_relaxed) == before ? found : -1;
}

// nidx_peek's descent. Every value read may be torn by a writer: each is
// copied once and checked before it indexes anything, so that no read
// leaves the handle's memory; the change count throws such an answer away.
static int peek_pages(const ndbm_handle *h, const char *key, int len, const unsigned char *hash)
{
    const size_t pages = h->cache_ok.size();
    int n = 0;
    for (int depth = 0; depth < NIDX_STACK; depth++) {
        if (n < 0 || (size_t)n >= pages || !h->cache_ok[(size_t)n])
            return -1;
        const nidx_page &p = h->cache[(size_t)n];
        int count = p.count;
        if (count < 0 || count > NIDX_ENTRIES)
            return -1;
        int lo = 0, hi = count;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            const nidx_entry &e = p.e[mid];
            int c = len - e.keylen;
            if (c == 0)
                c = memcmp(hash, e.hash, 8);
            if (c == 0 && (c = memo_compare(h, key, len, e.pos)) == INT32_MIN)
                return -1;
            if (c == 0)
                return 1;
            if (c > 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        int child = lo > 0 ? p.e[lo - 1].child : p.leftmost;
        if (child == 0)
            return 0;
        n = child;
    }
    return -1;
}

// Pages that inserting into the current leaf would allocate: one per full
// page on the way up, and one more when the root itself splits.
static int pages_needed(ndbm_handle *h)
{
    if (h->pg->count < NIDX_ENTRIES)
        return 0;
    int need = 1;
    for (int i = h->depth - 1; i >= 0; i--) {
        nidx_page p;
        if (fetch_page(h, h->stack[i], &p) < 0)
            return -1;
        if (p.count < NIDX_ENTRIES)
            return need;
        need++;
    }
    return need + 1;   // the root splits into two new pages
}

// Inserts ent into the current page, splitting upwards as needed.
static int nidx_insert(ndbm_handle *h, const char *key, int len, const unsigned char *hash,
                       nidx_entry ent)
{
    for (;;) {
        int p = page_slot(h, key, len, hash);
        if (p < 0)   // read failure (an equal key cannot appear here)
            return -1;
        nidx_page &pg = h->page;
        pg.leftmost = h->pg->leftmost;
        pg.count = h->pg->count;
        memcpy(pg.e, h->pg->e, sizeof(nidx_entry) * (size_t)pg.count);
        if (pg.count < NIDX_ENTRIES) {
            memmove(&pg.e[p + 1], &pg.e[p], sizeof(nidx_entry) * (size_t)(pg.count - p));
            pg.e[p] = ent;
            pg.count++;
            h->dirty = true;
            return nidx_writepage(h);
        }
        nidx_entry all[NIDX_ENTRIES + 1];
        memcpy(all, pg.e, sizeof(nidx_entry) * (size_t)p);
        all[p] = ent;
        memcpy(all + p + 1, pg.e + p, sizeof(nidx_entry) * (size_t)(NIDX_ENTRIES - p));
        const int half = NIDX_ENTRIES / 2;
        nidx_entry median = all[half];
        nidx_page lower{}, upper{};
        lower.leftmost = pg.leftmost;
        lower.count = (int16_t)half;
        memcpy(lower.e, all, sizeof(nidx_entry) * half);
        upper.leftmost = median.child;
        upper.count = (int16_t)half;
        memcpy(upper.e, all + half + 1, sizeof(nidx_entry) * half);
        if (h->depth == 0) {
            // Root split: both halves move to new pages; page 0 stays the root.
            int t = nidx_newpage(h);
            if (write_image(h, t, lower) < 0) {
                h->page_count--;
                return -1;
            }
            int u = nidx_newpage(h);
            if (write_image(h, u, upper) < 0)
                return -1;
            nidx_page root{};
            root.leftmost = (int16_t)t;
            root.count = 1;
            root.e[0] = median;
            root.e[0].child = (int16_t)u;
            return write_image(h, 0, root);
        }
        // The new page is written before the old one is cut to its lower half.
        int old = h->cur_page;
        int u = nidx_newpage(h);
        if (write_image(h, u, upper) < 0) {
            h->page_count--;
            return -1;
        }
        if (write_image(h, old, lower) < 0)
            return -1;
        if (nidx_poppage(h) < 0)
            return -1;
        ent = median;
        ent.child = (int16_t)u;
    }
}

// Loads the root with an empty stack and searches for key.
static int start_search(ndbm_handle *h, const char *key, int len, unsigned char *hash)
{
    check_cache(h);
    h->cmp_error = false;
    h->probed = false;
    h->depth = 0;
    if (nidx_readpage(h, 0) < 0)
        return -2;
    nidx_hash(key, len, hash);
    return nidx_search(h, key, len, hash);
}

long nidx_getkey(ndbm_handle *h, const char *key)
{
    if (!h || h->idx_fd < 0 || !key)
        return -1;
    int len = (int)strlen(key);
    unsigned char hash[8];
    int slot = len > INT16_MAX ? -1 : start_search(h, key, len, hash);
    if (slot < 0) {
        if (idx_trace)
            ksyslog(LOG_DEBUG, "%s not found", key);
        return -1;
    }
    long pos = h->pg->e[slot].pos;
    if (idx_trace)
        ksyslog(LOG_DEBUG, "%s found at %ld", key, pos);
    return pos;
}

int nidx_haskey(ndbm_handle *h, const char *key)
{
    if (!h || h->idx_fd < 0 || !key)
        return -1;
    int len = (int)strlen(key);
    if (len > INT16_MAX)
        return 0;
    unsigned char hash[8];
    int slot = start_search(h, key, len, hash);
    if (slot == -1) {
        h->probed = true;
        h->probe_key.assign(key, (size_t)len);
    }
    return slot >= 0 ? 1 : slot == -1 ? 0 : -1;
}

long nidx_findkey(ndbm_handle *h, const char *key, int *page, int *slot)
{
    if (!h || h->idx_fd < 0 || !key)
        return -1;
    int len = (int)strlen(key);
    if (len > INT16_MAX)
        return -1;
    unsigned char hash[8];
    int found = start_search(h, key, len, hash);
    if (found < 0)
        return -1;
    *page = h->cur_page;
    *slot = found;
    return h->pg->e[found].pos;
}

int nidx_setpos(ndbm_handle *h, int page, int slot, long pos)
{
    if (!h || h->idx_fd < 0 || h->read_only)
        return -1;
    if (pos < 0 || pos > INT32_MAX) {
        ksyslog(LOG_ERR, "Index position out of range (%ld)", pos);
        return -1;
    }
    nidx_page p;
    if (fetch_page(h, page, &p) < 0)
        return -1;
    if (slot < 0 || slot >= p.count) {
        ksyslog(LOG_ERR, "Index slot %d out of range on page %d", slot, page);
        return -1;
    }
    p.e[slot].pos = (int32_t)pos;
    return write_image(h, page, p);
}

static int insert_here(ndbm_handle *h, const char *key, int len, const unsigned char *hash,
                       long pos);

int nidx_addkey(ndbm_handle *h, const char *key, long pos)
{
    if (!h || h->idx_fd < 0 || !key)
        return -1;
    int len = (int)strlen(key);
    if (len > INT16_MAX || pos < 0 || pos > INT32_MAX) {
        ksyslog(LOG_ERR, "Index entry out of range for %.80s (position %ld)", key, pos);
        return -1;
    }
    unsigned char hash[8];
    int slot = start_search(h, key, len, hash);
    if (slot >= 0) {
        if (idx_trace)
            ksyslog(LOG_DEBUG, "%s exists, not added", key);
        return -1;
    }
    if (slot == -2)
        return -1;
    return insert_here(h, key, len, hash, pos);
}

int nidx_addprobed(ndbm_handle *h, const char *key, long pos)
{
    if (!h || h->idx_fd < 0 || !key)
        return -1;
    if (!h->probed || h->read_only || h->probe_key != key)
        return nidx_addkey(h, key, pos);
    int len = (int)h->probe_key.size();
    unsigned char hash[8];
    nidx_hash(key, len, hash);
    if (pos < 0 || pos > INT32_MAX) {
        ksyslog(LOG_ERR, "Index entry out of range for %.80s (position %ld)", key, pos);
        return -1;
    }
    h->probed = false;
    return insert_here(h, key, len, hash, pos);
}

// Enters key into the leaf where a search found it absent.
static int insert_here(ndbm_handle *h, const char *key, int len, const unsigned char *hash,
                       long pos)
{
    int need = pages_needed(h);
    if (need < 0 || h->page_count + need > NIDX_MAX_PAGES) {
        if (need >= 0)
            ksyslog(LOG_ERR, "History index full (%d pages), %.80s not added", h->page_count,
                    key);
        return -1;
    }
    nidx_entry ent{};
    ent.pos = (int32_t)pos;
    ent.child = 0;
    ent.keylen = (int16_t)len;
    memcpy(ent.hash, hash, 8);
    // A split changes several pages, which a peek must not see half done;
    // an entry added to one page is a single change of the cache.
    if (need > 0)
        begin_change(h);
    int rc = nidx_insert(h, key, len, hash, ent);
    if (need > 0)
        end_change(h);
    if (rc < 0) {
        if (idx_trace)
            ksyslog(LOG_DEBUG, "Failed to add %s", key);
        return -1;
    }
    if (idx_trace)
        ksyslog(LOG_DEBUG, "Added %s", key);
    return 0;
}

int nidx_depth(ndbm_handle *h)
{
    if (!h || h->idx_fd < 0)
        return -1;
    check_cache(h);
    nidx_page p;
    int n = 0, depth = 0;
    do {
        if (fetch_page(h, n, &p) < 0 || ++depth > NIDX_STACK + 1)
            return -1;
        n = p.leftmost;
    } while (n != 0);
    return depth;
}

int nidx_pages(ndbm_handle *h) { return h ? h->page_count : -1; }
