// History index tree: the search from the root down, the insertion that
// splits full pages up the way it came (a plan of page images that
// histjournal.cpp writes), and the operations by key. Entries hold a key's
// hash, length and record position; when hash and length agree the key text
// is read from the record line (histrec.h), which is left in the record
// file's buffer for the fetch that follows. A damaged page rebuilds the index
// once and the operation is tried again. Called with history_mutex held.
#include <string.h>

#include "newsdb/histindex_parts.h"
#include "newsdb/histrec.h"
#include "support/platform.h"
#include "support/test_hooks.h"

static bool idx_trace = false;        // index trace switch
static uint32_t page_limit = NIDX_MAX_PAGES;

void nidx_debug(int on) { idx_trace = on != 0; }

void set_history_page_limit(long pages)
{
    if (pages <= 0 || pages > (long)NIDX_MAX_PAGES)
        page_limit = NIDX_MAX_PAGES;
    else
        page_limit = pages < (long)NIDX_FIRST_DATA ? NIDX_FIRST_DATA : (uint32_t)pages;
}

// The key's hash under the index's seed.
static uint64_t nidx_hash(const nidx_index *x, const char *key, size_t len)
{
    return nidx_keyhash_again(x->jr.hdr.seed, key, len);
}

void nidx_reset_descent(nidx_index *x)
{
    x->tree.pg = nullptr;
    x->tree.probed = false;
    x->tree.depth = 0;
    x->tree.slot = -1;
}

// --- Comparison and search ----------------------------------------------------------------

// Whether line begins with a key of the entry's hash and length.
static bool line_fits(const nidx_index *x, const char *line, const unsigned char *e)
{
    size_t k = strcspn(line, " \t");
    return (int)k == e_len(e) && line[k] && nidx_hash(x, line, k) == e_hash(e);
}

// Key order: hash, then length, then key text, read from the entry's line
// (so that the caller finds that line in the record file's buffer). An entry
// whose line is gone (the record file lost its tail) or holds another key is
// damage, which the caller mends by a rebuild; a record line that cannot be
// read sets cmp_error (the caller fails the operation).
static int compare(nidx_index *x, const char *key, int len, uint64_t hash, const unsigned char *e)
{
    uint64_t eh = e_hash(e);
    if (hash != eh)
        return hash < eh ? -1 : 1;
    int el = e_len(e);
    if (len != el)
        return len < el ? -1 : 1;
    int c = 1;
    const char *line = hrec_line(x->file.rec, (long)e_pos(e), "Seek ndbm");
    if (!line) {
        x->tree.cmp_error = true;
        if (hrec_at_eof(x->file.rec))
            nidx_damaged(x, x->tree.cur_page, "an entry past the end of the record file");
    } else if ((c = strncmp(key, line, (size_t)len)) != 0 && !line_fits(x, line, e)) {
        x->tree.cmp_error = true;
        nidx_damaged(x, x->tree.cur_page, "an entry for another record line");
    }
    return c;
}

// Number of entries of page p that sort before the key, or -1 - slot when
// the key equals the entry in that slot; INT32_MIN on a record read failure.
static int page_slot(nidx_index *x, const unsigned char *p, const char *key, int len,
                     uint64_t hash)
{
    int lo = 0, hi = pg_count(p);
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        int c = compare(x, key, len, hash, pg_entry(p, mid));
        if (x->tree.cmp_error)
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
static int search(nidx_index *x, const char *key, int len, uint64_t hash)
{
    nidx_descent &t = x->tree;
    t.depth = 0;
    t.cur_page = NIDX_ROOT;
    if (!(t.pg = nidx_get_page(x, NIDX_ROOT, -1)))
        return -2;
    t.cur_level = pg_level(t.pg);
    for (;;) {
        int p = page_slot(x, t.pg, key, len, hash);
        if (p == INT32_MIN)
            return -2;
        if (p < 0)
            return -1 - p;
        if (t.cur_level == 0) {
            t.slot = p;
            return -1;
        }
        uint32_t child = p > 0 ? e_child(pg_entry(t.pg, p - 1)) : pg_leftmost(t.pg);
        if (t.depth >= NIDX_STACK) {
            ksyslog(LOG_ERR, "Index stack overflow");
            return -2;
        }
        t.stack[t.depth++] = t.cur_page;
        t.cur_page = child;
        t.cur_level--;
        if (!(t.pg = nidx_get_page(x, child, t.cur_level)))
            return -2;
    }
}

// --- Insertion ------------------------------------------------------------------------------

// Plans the entry of key (record position pos) into the current leaf,
// splitting full pages up the stack: the changed pages are made as images
// first, new ones numbered from the page count; then written
// (nidx_apply_plan). A split keeps the lower half in place and moves the
// upper half to a new page; the root's halves both move, so that the root
// stays where it is. 0, or -1 with the status's fault set.
static int insert(nidx_index *x, const char *key, int len, uint64_t hash, long pos)
{
    constexpr int EB = NIDX_ENTRY_BYTES, HALF = NIDX_ENTRIES / 2;
    unsigned char *plan = nidx_plan_buffer(x);
    uint32_t pages[NIDX_JOURNAL];
    unsigned char ent[EB], median[EB];
    unsigned char all[(NIDX_ENTRIES + 1) * EB];
    e_set(ent, hash, (uint64_t)pos, 0, len);
    const nidx_descent &t = x->tree;
    uint32_t page = t.cur_page, next = x->jr.hdr.page_count;
    int level = t.cur_level, depth = t.depth, n = 0;
    const unsigned char *src = t.pg;
    nidx_change change;   // what the leaf's image changes, when it is the only page
    for (;;) {
        if (n + 3 > NIDX_JOURNAL) {   // two pages a level and the root's three
            nidx_fail(x, "the history index is too deep");
            ksyslog(LOG_ERR, "Index stack overflow");
            return -1;
        }
        // In the leaf, the search that found the key absent left its slot.
        int p = n == 0 && t.slot >= 0 ? t.slot : page_slot(x, src, key, len, hash);
        if (p < 0) {   // a record line unreadable (an equal key cannot be met here)
            nidx_fail(x, "a record line could not be read");
            return -1;
        }
        int count = pg_count(src);
        unsigned char *img = plan + (size_t)n * NIDX_PAGE;
        if (count < NIDX_ENTRIES) {
            // The leaf alone changes: its image holds the head and the
            // entries from the new one on, the rest being the leaf's
            // (nidx_put_page completes it where it needs more). A page
            // above a split goes through the journal, whole.
            size_t from = (size_t)(NIDX_PAGE_HEAD + p * EB), to = from + (size_t)(count - p + 1) * EB;
            if (n == 0) {
                memcpy(img, src, NIDX_PAGE_HEAD);
                memcpy(pg_entry(img, p + 1), pg_entry(src, p), (size_t)(count - p) * EB);
            } else {
                memcpy(img, src, NIDX_PAGE);
                memmove(pg_entry(img, p + 1), pg_entry(img, p), (size_t)(count - p) * EB);
            }
            memcpy(pg_entry(img, p), ent, EB);
            pg_set_count(img, count + 1);
            change = {src, from, to, n == 0};
            pages[n++] = page;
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
        pages[n++] = u;
        img = plan + (size_t)n * NIDX_PAGE;
        pg_clear(img, level);
        pg_set_leftmost(img, leftmost);
        pg_set_count(img, HALF);
        memcpy(pg_entry(img, 0), all, (size_t)HALF * EB);
        pages[n++] = lower;
        e_set_child(median, u);
        if (page == NIDX_ROOT) {
            if (level + 1 > NIDX_STACK) {
                nidx_fail(x, "the history index is too deep");
                ksyslog(LOG_ERR, "Index stack overflow");
                return -1;
            }
            img = plan + (size_t)n * NIDX_PAGE;
            pg_clear(img, level + 1);
            pg_set_leftmost(img, lower);
            pg_set_count(img, 1);
            memcpy(pg_entry(img, 0), median, EB);
            pages[n++] = NIDX_ROOT;
            break;
        }
        if (depth <= 0) {
            ksyslog(LOG_ERR, "Index stack underflow");
            nidx_fail(x, "the history index is damaged");
            return -1;
        }
        memcpy(ent, median, EB);
        page = t.stack[--depth];
        level++;
        if (!(src = nidx_get_page(x, page, level)))
            return -1;
    }
    if (next > page_limit) {
        nidx_fail(x, "the history index is full");
        return -1;
    }
    return nidx_apply_plan(x, pages, n, next, pos, change);
}

// --- Operations by key ----------------------------------------------------------------------

// Clears the state of one operation and hashes its key; false for a key
// the index cannot hold or an index that cannot be read.
static bool start_op(nidx_index *x, const char *key, int *len, uint64_t *hash)
{
    x->tree.cmp_error = false;
    x->tree.probed = false;
    x->tree.slot = -1;
    nidx_clear_status(x);
    nidx_refresh(x);
    size_t n = strlen(key);
    if (n > 0xffff || x->jr.hdr.page_count == 0)
        return false;
    *len = (int)n;
    *hash = nidx_hash(x, key, n);
    return true;
}

// Whether an operation that failed on a damaged page is worth a second try:
// after the index has been rebuilt from the record lines entered so far.
static bool repaired(nidx_index *x)
{
    if (!x->status.damaged || x->file.read_only)
        return false;
    nidx_undamaged(x);
    return nidx_rebuild(x, (long)x->jr.hdr.indexed_end, "is damaged") >= 0;
}

// The search of one key: its slot (>= 0), -1 absent, -2 failure; a damaged
// page rebuilds the index once.
static int find(nidx_index *x, const char *key, int *len, uint64_t *hash)
{
    if (!start_op(x, key, len, hash))
        return x->jr.hdr.page_count == 0 && strlen(key) <= 0xffff ? -1 : -2;
    int slot = search(x, key, *len, *hash);
    if (slot == -2 && repaired(x) && start_op(x, key, len, hash))
        slot = search(x, key, *len, *hash);
    return slot;
}

long nidx_getkey(nidx_index *x, const char *key)
{
    if (!x || !key)
        return -1;
    int len;
    uint64_t hash;
    int slot = find(x, key, &len, &hash);
    if (slot < 0) {
        if (idx_trace)
            ksyslog(LOG_DEBUG, "%s not found", key);
        return -1;
    }
    long pos = (long)e_pos(pg_entry(x->tree.pg, slot));
    if (idx_trace)
        ksyslog(LOG_DEBUG, "%s found at %ld", key, pos);
    return pos;
}

int nidx_haskey(nidx_index *x, const char *key)
{
    if (!x || !key)
        return -1;
    int len;
    uint64_t hash;
    int slot = find(x, key, &len, &hash);
    if (slot == -1 && x->jr.hdr.page_count > 0) {
        x->tree.probed = true;
        x->tree.probe_key.assign(key, (size_t)len);
        x->tree.probe_hash = hash;
    }
    return slot >= 0 ? 1 : slot == -1 ? 0 : -1;
}

long nidx_findkey(nidx_index *x, const char *key, uint32_t *page, int *slot)
{
    if (!x || !key)
        return -1;
    int len;
    uint64_t hash;
    int found = find(x, key, &len, &hash);
    if (found < 0)
        return -1;
    *page = x->tree.cur_page;
    *slot = found;
    return (long)e_pos(pg_entry(x->tree.pg, found));
}

int nidx_setpos(nidx_index *x, uint32_t page, int slot, long pos)
{
    if (!x || x->file.read_only)
        return -1;
    if (pos < 0 || (uint64_t)pos > NIDX_MAX_POS) {
        ksyslog(LOG_ERR, "Index position out of range (%ld)", pos);
        return -1;
    }
    if (nidx_finish_pending(x) < 0)
        return -1;
    if (page != x->tree.cur_page || !x->tree.pg) {
        ksyslog(LOG_ERR, "Index page %u is not the one last found", page);
        return -1;
    }
    const unsigned char *p = nidx_get_page(x, page, x->tree.cur_level);
    if (!p)
        return -1;
    if (slot < 0 || slot >= pg_count(p)) {
        ksyslog(LOG_ERR, "Index slot %d out of range on page %u", slot, page);
        return -1;
    }
    unsigned char img[NIDX_PAGE];
    memcpy(img, p, NIDX_PAGE);
    e_set_pos(pg_entry(img, slot), (uint64_t)pos);
    size_t at = (size_t)(pg_entry(img, slot) - img);
    return nidx_put_page(x, page, img, {p, at, at + NIDX_ENTRY_BYTES});
}

// Enters key into the leaf where a search found it absent.
static int insert_here(nidx_index *x, const char *key, int len, uint64_t hash, long pos)
{
    int rc = insert(x, key, len, hash, pos);
    if (rc < 0) {
        if (idx_trace)
            ksyslog(LOG_DEBUG, "Failed to add %s", key);
        return -1;
    }
    nidx_count_entry(x);
    if (idx_trace)
        ksyslog(LOG_DEBUG, "Added %s", key);
    return 0;
}

// The checks before an addition of key (len characters): 0, or -1 with the
// status's fault set.
static int may_add(nidx_index *x, const char *key, size_t len, long pos)
{
    nidx_fail(x, x->jr.unusable ? "the history index could not be rebuilt"
                                : "the history index cannot be written");
    if (x->file.read_only || !x->jr.plan || x->jr.unusable || nidx_finish_pending(x) < 0)
        return -1;
    if (len > 0xffff || pos < 0 || (uint64_t)pos > NIDX_MAX_POS) {
        nidx_fail(x, "the entry does not fit the history index");
        ksyslog(LOG_ERR, "Index entry out of range for %.80s (position %ld)", key, pos);
        return -1;
    }
    nidx_fail(x, nullptr);
    return 0;
}

int nidx_addkey(nidx_index *x, const char *key, long pos)
{
    if (!x || !key)
        return -1;
    if (may_add(x, key, strlen(key), pos) < 0)
        return -1;
    for (int attempt = 0;; attempt++) {
        int len;
        uint64_t hash;
        int slot = find(x, key, &len, &hash);
        if (slot >= 0) {
            if (idx_trace)
                ksyslog(LOG_DEBUG, "%s exists, not added", key);
            return -1;
        }
        if (slot == -2) {
            if (!nidx_fault(x))
                nidx_fail(x, "the history index could not be searched");
            return -1;
        }
        int rc = insert_here(x, key, len, hash, pos);
        if (rc == 0 || attempt > 0 || !repaired(x))
            return rc;
    }
}

int nidx_addprobed(nidx_index *x, const char *key, long pos)
{
    if (!x || !key)
        return -1;
    // A change still to be written out is finished first, which may move
    // what the probe's descent points at: then the key is looked for again.
    if (!x->tree.probed || x->file.read_only || x->tree.probe_key != key ||
        x->jr.pending.load(std::memory_order_relaxed) || x->jr.header_unsure)
        return nidx_addkey(x, key, pos);
    // The probe left the key's length and hash.
    x->tree.probed = false;
    int len = (int)x->tree.probe_key.size();
    if (may_add(x, key, (size_t)len, pos) < 0)
        return -1;
    nidx_undamaged(x);
    int rc = insert_here(x, key, len, x->tree.probe_hash, pos);
    return rc < 0 && repaired(x) ? nidx_addkey(x, key, pos) : rc;
}

// --- For tests and the benchmark (support/test_hooks.h) -----------------------------------

int nidx_last_page(const nidx_index *x, int *depth)
{
    *depth = x->tree.depth;
    return x->tree.pg ? pg_count(x->tree.pg) : -1;
}

int nidx_depth(nidx_index *x)
{
    if (!x)
        return -1;
    nidx_refresh(x);
    const unsigned char *p = x->jr.hdr.page_count ? nidx_get_page(x, NIDX_ROOT, -1) : nullptr;
    return p ? pg_level(p) + 1 : -1;
}
