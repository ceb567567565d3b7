// History index reads beside the lock: the presence check of an offered
// message-id (nidx_peek) and the read of a store's leaf before the store
// takes the lock (prefetch, lent to the index under it), both through the
// root and inner pages in the cache; and the ring of the keys stored last,
// which tells keys alike in hash and length apart without reading their
// lines. These reads run while another thread holds history_mutex and
// changes the index: every shared byte is read by atomic loads (histpage.h's
// _racy fields), the change counts (histcache.cpp) tell whether a change
// overlapped the read, and an overlapped read answers "cannot tell" (the
// caller asks under the lock). The ring is written under the lock by the
// store (nidx_remember).
#include <string.h>
#include <unistd.h>

#include "newsdb/histindex_parts.h"
#include "newsdb/histrec.h"

constexpr size_t KEY_MEMO_MOST = 65536;   // places in the ring of remembered keys, at most

// --- The ring of remembered keys -----------------------------------------------------------

size_t nidx_ring_places(long long budget)
{
    size_t ring = (size_t)(budget / 4) / NIDX_MEMO_BYTES;
    return ring > KEY_MEMO_MOST ? KEY_MEMO_MOST : ring;
}

int nidx_alloc_ring(nidx_index *x, size_t n)
{
    try {
        x->ring.keys.reset(n ? new nidx_key_memo[n] : nullptr);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    x->ring.nkeys = n;
    x->ring.stored.store(0, std::memory_order_relaxed);
    return 0;
}

static void begin_ring(nidx_index *x)
{
    x->ring.seq.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_release);
}

static void end_ring(nidx_index *x) { x->ring.seq.fetch_add(1, std::memory_order_release); }

void nidx_remember(nidx_index *x, long pos, const char *key, size_t len)
{
    if (!x || x->ring.nkeys == 0 || pos < 0)
        return;
    nidx_ring &r = x->ring;
    size_t n = r.nkeys;
    uint64_t stored = r.stored.load(std::memory_order_relaxed);
    if (stored > 0 && r.keys[(stored - 1) % n].pos.load(std::memory_order_relaxed) >= pos)
        return;   // not after the last one: the ring keeps its order
    nidx_key_memo &m = r.keys[stored % n];
    size_t kept = len <= (size_t)NIDX_MEMO_KEY ? len : 0;
    // The length and the key in the words they fill (the last one's rest 0).
    uint64_t w[NIDX_MEMO_WORDS];
    int nw = (int)(1 + kept + 7) / 8;
    w[nw - 1] = 0;
    unsigned char *b = (unsigned char *)w;
    b[0] = (unsigned char)kept;
    memcpy(b + 1, key, kept);
    begin_ring(x);
    m.pos.store(pos, std::memory_order_relaxed);
    for (int i = 0; i < nw; i++)
        m.words[i].store(w[i], std::memory_order_relaxed);
    r.stored.store(stored + 1, std::memory_order_relaxed);
    end_ring(x);
}

void nidx_forget_from(nidx_index *x, long pos)
{
    if (!x || x->ring.nkeys == 0)
        return;
    nidx_ring &r = x->ring;
    size_t n = r.nkeys;
    begin_ring(x);
    uint64_t stored = r.stored.load(std::memory_order_relaxed);
    while (stored > 0 && r.keys[(stored - 1) % n].pos.load(std::memory_order_relaxed) >= pos)
        stored--;
    r.stored.store(stored, std::memory_order_relaxed);
    end_ring(x);
}

// Compares key (len characters) with the remembered key of the line at pos,
// whose entry has the hash given:
// the sign of the difference, or INT32_MIN when that key is not remembered
// or is not the entry's (another line lies at its position now: the entry
// is damage). The ring is searched by position (its entries ascend); it may
// change meanwhile, so every index read stays inside it.
static int memo_compare(const nidx_index *x, const char *key, int len, uint64_t hash,
                        uint64_t pos)
{
    const nidx_ring &r = x->ring;
    size_t n = r.nkeys;
    uint64_t stored = r.stored.load(std::memory_order_relaxed);
    if (n == 0 || stored == 0)
        return INT32_MIN;
    uint64_t lo = stored > n ? stored - n : 0, hi = stored;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        const nidx_key_memo &m = r.keys[mid % n];
        int64_t mpos = m.pos.load(std::memory_order_relaxed);
        if ((uint64_t)mpos == pos) {
            uint64_t w[NIDX_MEMO_WORDS];
            w[0] = m.words[0].load(std::memory_order_relaxed);
            const unsigned char *b = (const unsigned char *)w;
            if (b[0] != len || len > NIDX_MEMO_KEY)
                return INT32_MIN;
            for (int i = 1; i < (1 + len + 7) / 8; i++)
                w[i] = m.words[i].load(std::memory_order_relaxed);
            const char *k = (const char *)b + 1;
            int c = memcmp(key, k, (size_t)len);
            if (c != 0 &&
                nidx_keyhash(x->jr.seed.load(std::memory_order_relaxed), k, (size_t)len) != hash)
                return INT32_MIN;
            return c;
        }
        if (mpos < 0 || (uint64_t)mpos < pos)
            lo = mid + 1;
        else
            hi = mid;
    }
    return INT32_MIN;
}

// --- Presence checks and reads beside the lock ------------------------------------------------

// Where key lies in page p (read beside the writer): 1 an entry of the key
// (told by a remembered key or its line), 0 none (*lo_out the slot it would
// take), -1 when it cannot tell (a torn value, keys alike in hash and length
// it does not remember, a change of the ring meanwhile). Every value read
// may be torn: each is checked before it indexes anything.
static int peek_in_page(const nidx_index *x, const unsigned char *p, const char *key, int len,
                        uint64_t hash, int *lo_out)
{
    int count = pg_count_racy(p);
    if (count > NIDX_ENTRIES)
        return -1;
    int lo = 0, hi = count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        const unsigned char *e = pg_entry(p, mid);
        uint64_t eh = e_hash_racy(e);
        int c = hash < eh ? -1 : 1;
        if (hash == eh) {
            int el = e_len_racy(e);   // read only where the hashes agree
            c = len != el ? (len < el ? -1 : 1) : 0;
        }
        if (c == 0) {
            // Equal hash and length: a remembered key of the entry tells;
            // else its record line, when it begins with the key (lines are
            // only appended, and a cancel keeps the key).
            unsigned long r0 = x->ring.seq.load();
            if (r0 & 1)
                return -1;
            uint64_t pos = e_pos_racy(e);
            c = memo_compare(x, key, len, eh, pos);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (x->ring.seq.load(std::memory_order_relaxed) != r0)
                return -1;
            if (c == INT32_MIN)
                return hrec_key_at(x->file.rec, (long)pos, key, (size_t)len) ? 1 : -1;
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
static long peek_descend(const nidx_index *x, const char *key, int len, uint64_t hash,
                         int *found)
{
    *found = 0;
    if (x->cache.slot_page[0].load(std::memory_order_relaxed) != NIDX_ROOT)
        return -1;
    const unsigned char *p = nidx_slot_image(x, 0);
    int level = pg_level_racy(p);
    for (int depth = 0; depth <= NIDX_STACK && level <= NIDX_STACK; depth++) {
        if (level == 0)
            return depth == 0 ? 0 : -1;   // only the root is a leaf reached so
        int lo = 0;
        int r = peek_in_page(x, p, key, len, hash, &lo);
        if (r != 0) {
            *found = r;
            return 0;
        }
        uint32_t child = lo > 0 ? e_child_racy(pg_entry(p, lo - 1)) : pg_leftmost_racy(p);
        if (--level == 0)
            return child == NIDX_ROOT ? -1 : (long)child;
        size_t s = nidx_slot_of(x, child, level);
        if (child == NIDX_ROOT || x->cache.slot_page[s].load(std::memory_order_relaxed) != child)
            return -1;
        p = nidx_slot_image(x, s);
    }
    return -1;
}

// The calling thread's last descent to a leaf beside the writer: the
// handle (and which open of it), the change count it was made under, the
// key, its hash and the leaf. While the count stays as it was, the root and
// the inner pages in memory are too, and the key descends to the same leaf:
// the offer's check, the inspection's and the store's prefetch of one
// message-id descend once.
namespace {
constexpr size_t DESCENT_KEY_BYTES = 256;
struct last_descent {
    const nidx_index *x = nullptr;
    unsigned long opened = 0;
    unsigned long changes = 1;    // odd: none kept
    uint64_t hash = 0;
    size_t len = 0;
    long leaf = 0;
    // The answer of the last check's leaf in memory, in slot under the
    // slot's count seq (odd: none): a leaf whose count stays gives it again
    // (an entry is never taken out, and the keys of record lines never change).
    size_t slot = 0;
    unsigned long seq = 1;
    int found = -1;
    char key[DESCENT_KEY_BYTES]{};
};
// Set up at compile time, so that no access asks whether it is set up yet.
constinit thread_local last_descent descent_memo;
}

// The leaf of key (len characters) as the thread's last descent found it,
// when the handle's change count is still changes (even): true with the
// key's hash in *hash and the leaf in *leaf.
static bool descended_before(const nidx_index *x, const char *key, size_t len,
                             unsigned long changes, uint64_t *hash, long *leaf)
{
    const last_descent &m = descent_memo;
    if (m.x != x || m.changes != changes || m.opened != x->file.opened || m.len != len ||
        memcmp(m.key, key, len) != 0)
        return false;
    *hash = m.hash;
    *leaf = m.leaf;
    return true;
}

// Keeps a descent to leaf that the change count (changes, even) showed
// whole: false when the key is too long to keep.
static bool keep_descent(const nidx_index *x, const char *key, size_t len, unsigned long changes,
                         uint64_t hash, long leaf)
{
    if (len > DESCENT_KEY_BYTES)
        return false;
    last_descent &m = descent_memo;
    m.x = x;
    m.opened = x->file.opened;
    m.changes = changes;
    m.hash = hash;
    m.len = len;
    m.leaf = leaf;
    m.seq = 1;
    memcpy(m.key, key, len);
    return true;
}

// Reads leaf n from the file into buf beside the writer: true when it is a
// sound image of the page.
static bool peek_read_leaf(const nidx_index *x, uint32_t n, unsigned char *buf)
{
    return pread(x->file.fd, buf, NIDX_PAGE, (off_t)n * NIDX_PAGE) == NIDX_PAGE &&
           nidx_page_ok(buf, n, x->jr.seed.load(std::memory_order_relaxed), 0,
                        x->jr.page_count.load(std::memory_order_relaxed), nullptr);
}

int nidx_peek(const nidx_index *x, const char *key)
{
    if (!x || x->file.read_only || !key || !x->cache.slot_page)
        return -1;
    size_t len = strlen(key);
    if (len > 0xffff)
        return -1;
    unsigned long before = x->cache.changes.load();
    if ((before & 1) || x->jr.pending.load(std::memory_order_relaxed))
        return -1;
    uint64_t hash;
    int found = 0, lo = 0;
    long leaf;
    size_t slot_read = 0;        // the leaf's slot and count, when read in memory
    unsigned long slot_seq = 1;
    bool again = descended_before(x, key, len, before, &hash, &leaf);
    if (!again) {
        hash = nidx_keyhash_again(x->jr.seed.load(std::memory_order_relaxed), key, len);
        leaf = peek_descend(x, key, (int)len, hash, &found);
    }
    if (leaf < 0)
        found = -1;
    else if (leaf == 0 && found == 0)   // the root is the leaf
        found = peek_in_page(x, nidx_slot_image(x, 0), key, (int)len, hash, &lo);
    else if (leaf > 0) {
        // A leaf in memory is read under its slot's count; one that is not
        // is read from the file, which holds every page the cache does not
        // (a leaf the cache keeps newer stays in its slot until it is
        // written). While the slot changes, its page may be such a leaf.
        size_t s = nidx_slot_of(x, (uint32_t)leaf, 0);
        unsigned long q0 = x->cache.slot_seq[s].load();
        found = -1;
        if (q0 & 1) {
            // cannot tell
        } else if (x->cache.slot_page[s].load(std::memory_order_relaxed) == (uint32_t)leaf) {
            const last_descent &m = descent_memo;
            if (again && m.seq == q0 && m.slot == s) {
                found = m.found;   // the leaf is as the last check read it
            } else {
                found = peek_in_page(x, nidx_slot_image(x, s), key, (int)len, hash, &lo);
                std::atomic_thread_fence(std::memory_order_acquire);
                if (x->cache.slot_seq[s].load(std::memory_order_relaxed) != q0)
                    found = -1;
            }
            slot_read = s;
            slot_seq = q0;
        } else {
            uint64_t words[NIDX_PAGE / 8];   // read as a cache slot is read
            unsigned char *buf = (unsigned char *)words;
            if (peek_read_leaf(x, (uint32_t)leaf, buf))
                found = peek_in_page(x, buf, key, (int)len, hash, &lo);
        }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (x->cache.changes.load(std::memory_order_relaxed) != before)
        return -1;
    if (leaf > 0 && !again)
        again = keep_descent(x, key, len, before, hash, leaf);
    if (leaf > 0 && again && found >= 0) {
        descent_memo.slot = slot_read;
        descent_memo.seq = slot_seq;
        descent_memo.found = found;
    }
    return found;
}

void nidx_prefetch(const nidx_index *x, const char *key, nidx_prefetched *pf)
{
    pf->page = 0;
    if (!x || x->file.read_only || !key || !x->cache.slot_page)
        return;
    size_t len = strlen(key);
    unsigned long before = x->cache.changes.load();
    if (len > 0xffff || (before & 1) || x->jr.pending.load(std::memory_order_relaxed))
        return;
    uint64_t hash;
    long leaf;
    if (!descended_before(x, key, len, before, &hash, &leaf)) {
        int found;
        hash = nidx_keyhash_again(x->jr.seed.load(std::memory_order_relaxed), key, len);
        leaf = peek_descend(x, key, (int)len, hash, &found);
        if (leaf <= 0)
            return;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (x->cache.changes.load(std::memory_order_relaxed) == before)
            keep_descent(x, key, len, before, hash, leaf);
    }
    size_t s = nidx_slot_of(x, (uint32_t)leaf, 0);
    if (x->cache.slot_page[s].load(std::memory_order_relaxed) == (uint32_t)leaf)
        return;   // in memory already
    pf->writes = x->cache.slot_writes[s].load(std::memory_order_acquire);
    if (!peek_read_leaf(x, (uint32_t)leaf, pf->image))
        return;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (x->cache.changes.load(std::memory_order_relaxed) != before)
        return;
    pf->handle = x->file.opened;
    pf->changes = before;
    pf->slot = s;
    pf->page = (uint32_t)leaf;
}

void nidx_install(nidx_index *x, const nidx_prefetched *pf)
{
    if (!x)
        return;
    // The image is the page as it is when no page of its slot was written
    // since it was read, and nothing else in the index changed.
    if (pf && (!pf->page || pf->handle != x->file.opened ||
               x->cache.changes.load() != pf->changes ||
               x->cache.slot_writes[pf->slot].load(std::memory_order_relaxed) != pf->writes ||
               x->cache.slot_page[pf->slot].load(std::memory_order_relaxed) == pf->page))
        pf = nullptr;
    nidx_cache_lend(x, pf);
}
