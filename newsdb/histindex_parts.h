// History index, inside: the state of one open index as a record of parts,
// each written by one file only (the others read it, or ask its file), and
// what each file offers the others. Included by the index's files alone:
//   histjournal.cpp  the file, its header and journal: opening and its
//                    checks, changes of several pages, the rebuild, closing
//   histcache.cpp    the page cache, its change counts, page reads and
//                    writes, and the reports of what failed
//   histtree.cpp     the tree: search, insertion, the operations by key
//   histpeek.cpp     the reads beside the lock and the ring of remembered keys
//   histbuild.cpp    the bulk build (no part of its own: it writes the file
//                    that histjournal.cpp then reads)
// Everything runs under history_mutex but for histpeek.cpp's reads, which
// read the cache, the ring and the published header fields beside the
// holder, through atomic loads only, and throw away what a change overlapped.
#pragma once
#include <atomic>
#include <memory>
#include <stdint.h>
#include <string>
#include <vector>

#include "newsdb/histindex.h"
#include "newsdb/histpage.h"

struct hrec_file;

// --- histjournal.cpp --------------------------------------------------------------
struct nidx_file {
    int fd = -1;
    std::string path;
    bool read_only = false;
    unsigned long opened = 0;      // tells this open from others
    hrec_file *rec = nullptr;      // the record file the entries point into
};

struct nidx_journal {
    nidx_header hdr;               // as it is now; the file's copy is written by nidx_sync
    bool hdr_dirty = false;        // entries or indexed_end changed since the last header write
    long syncs_due = 0;            // stores since the last header write
    // A change of several pages: plan_n images (NIDX_JOURNAL pages, made at
    // open; the tree plans a change in them) for plan_pages. While pending,
    // the change is in the journal but not yet all in place, and reads take
    // those pages from the images.
    std::unique_ptr<unsigned char[]> plan;
    uint32_t plan_pages[NIDX_JOURNAL]{};
    int plan_n = 0;
    std::atomic<bool> pending{false};
    bool header_unsure = false;    // a header write failed: the file's header is not known
    // How far the record file is indexed in the pages the file holds: a
    // header written before the leaves kept in the cache are written names
    // no more than this, so that the next open enters their lines again.
    uint64_t durable_end = 0;
    uint64_t durable_entries = 0;  // the entries those pages hold
    bool unusable = false;         // a rebuild failed: additions are refused until the next open
    // The header fields the reads beside the lock use, published as they change.
    std::atomic<uint64_t> seed{0};
    std::atomic<uint32_t> page_count{0};
};

// --- histcache.cpp ----------------------------------------------------------------
// nslots page images allocated at open and never moved, slot_page[s] the page
// slot s holds (0: none). Slot 0 holds the root, slots 1 .. ninner-1 inner
// pages, the rest leaves, each found by its page number (direct-mapped), so
// that leaves never push inner pages out. A read-only handle keeps them for
// one operation only, since another process may write the file meanwhile.
// Images are written by atomic stores of whole words, so that the reads
// beside the lock never race with them.
struct nidx_cache {
    uint32_t nslots = 0, ninner = 0;
    std::unique_ptr<uint64_t[]> slot_data;      // nslots images of NIDX_PAGE bytes
    std::unique_ptr<std::atomic<uint32_t>[]> slot_page;
    // Per slot: a change count (leaf slots; odd while the slot changes), and
    // the writes of its pages to the file so far (leaf slots).
    std::unique_ptr<std::atomic<uint32_t>[]> slot_seq;
    std::unique_ptr<std::atomic<uint32_t>[]> slot_writes;
    // Odd while the root, the inner pages in memory or what the whole index
    // depends on change (nidx_peek reads them beside the writer and throws
    // away what a change overlapped).
    std::atomic<unsigned long> changes{0};
    int change_depth = 0;          // nested changes under way
    // A leaf read beside the lock for the store under way (nidx_install),
    // taken as the page it holds until the page is written or the loan ends.
    const nidx_prefetched *lent = nullptr;
    // Leaf slots whose image is newer than the file's page: a store into a
    // leaf is kept here and written when the slot takes another page or at
    // the next sync. A page that is not in the cache is as the file holds it.
    std::unique_ptr<bool[]> slot_dirty;
    std::vector<uint32_t> dirty_slots;
};

// The outcome of the operation under way, set through the reports below.
struct nidx_status {
    const char *fault = nullptr;   // why the last addition failed (nullptr: the key was present)
    bool damaged = false;          // a page read failed its checks during this operation
};

// --- histtree.cpp -----------------------------------------------------------------
// The descent of the last search: the current page (pg points at its image),
// its level, and the pages above it.
struct nidx_descent {
    uint32_t cur_page = 0;
    int cur_level = 0;
    const unsigned char *pg = nullptr;
    uint32_t stack[NIDX_STACK]{};
    int depth = 0;
    bool cmp_error = false;        // a record line needed by a comparison could not be read
    // The last search was nidx_haskey's and found its key (probe_key) absent:
    // the current page is the leaf where that key belongs, the stack the way
    // down to it.
    bool probed = false;
    std::string probe_key;
    uint64_t probe_hash = 0;       // its hash
    // The number of entries of the current page that sort before the key,
    // when the last search ended there without finding it; -1 otherwise.
    int slot = -1;
};

// --- histpeek.cpp -----------------------------------------------------------------
// The keys of the lines stored last, in the order of their positions (a ring,
// writable handles only, sized from the cache budget at open and never
// moved), so that a presence check beside the lock can tell an offered key
// that was stored lately. A longer key leaves its place unknown (length 0).
// Its length is the first byte of words, the key the bytes after it, written
// and read by atomic stores and loads of whole words.
constexpr int NIDX_MEMO_WORDS = (1 + NIDX_MEMO_KEY + 7) / 8;
struct nidx_key_memo {
    std::atomic<int64_t> pos{-1};
    std::atomic<uint64_t> words[NIDX_MEMO_WORDS]{};
};
struct nidx_ring {
    std::unique_ptr<nidx_key_memo[]> keys;
    size_t nkeys = 0;
    std::atomic<uint64_t> stored{0};   // entries ever put in the ring
    std::atomic<unsigned long> seq{0}; // odd while the ring changes
};

struct nidx_index {
    nidx_file file;                // histjournal.cpp
    nidx_journal jr;               // histjournal.cpp
    nidx_cache cache;              // histcache.cpp
    nidx_status status;            // histcache.cpp
    nidx_descent tree;             // histtree.cpp
    nidx_ring ring;                // histpeek.cpp
};

// --- What histcache.cpp offers -------------------------------------------------------
// Makes the cache of as many slots as bytes pay for (at least 8; a
// read-only handle: a few for one descent). 0, or -1 when memory for them
// cannot be had (logged).
int nidx_alloc_cache(nidx_index *x, long long bytes);
// Bytes one slot costs, for the budget.
constexpr long long NIDX_SLOT_BYTES = NIDX_PAGE + 3 * (long long)sizeof(std::atomic<uint32_t>);
// Empties the cache (its pages then come from the file again).
void nidx_drop_cache(nidx_index *x);
// Page n's image, expected at the given level (-1: the root, of any level):
// from the change under way, the cache or the file. NULL on failure (logged;
// the status damaged when the page failed its checks).
const unsigned char *nidx_get_page(nidx_index *x, uint32_t n, int level);
// What a page's new image changes of the image it was made from (base): the
// bytes [from, to) and the page's head. base nullptr: anything. partial: the
// new image holds only its head and [from, to), the rest is base's (a store
// into a leaf kept in the cache copies no more than that).
struct nidx_change {
    const unsigned char *base = nullptr;
    size_t from = 0, to = NIDX_PAGE;
    bool partial = false;
};
// Seals img and writes it as page n, and keeps it in the cache (where the
// slot holds base, only what changed is copied). 0 or -1 (logged). A leaf
// whose write may wait (kept, an entry added in place: the record file
// holds its line past the durable end) is only kept, and sealed and written
// later. A partial image (c.partial) is completed from c.base where more
// than what changed is needed.
int nidx_put_page(nidx_index *x, uint32_t n, unsigned char *img, const nidx_change &c = {},
                  bool kept = false);
// Writes every leaf kept in the cache: 0, or -1 (logged) when one could not
// be written (it stays kept).
int nidx_write_kept(nidx_index *x);
// Lends the cache a leaf read beside the lock (histpeek.cpp checked it is
// current) for the operations that follow; nullptr ends the loan.
void nidx_cache_lend(nidx_index *x, const nidx_prefetched *pf);
// The slot page n of the level would take, and slot s's image.
size_t nidx_slot_of(const nidx_index *x, uint32_t n, int level);
const unsigned char *nidx_slot_image(const nidx_index *x, size_t s);
// Brackets a change of what nidx_peek reads; changes may nest.
void nidx_begin_change(nidx_index *x);
void nidx_end_change(nidx_index *x);
// Every write of the index file but the bulk build's (the test fault hook
// applies): 0, or -1 with errno set.
int nidx_write(int fd, const void *data, size_t len, long at);
// Copies len bytes (whole words) from src into the image dst with atomic
// stores: the reads beside the lock read images by atomic loads only.
void nidx_store_words(unsigned char *dst, const unsigned char *src, size_t len);

// Reports. A failed page transfer (at most one line a minute; the first in
// the process also warns on stderr); a page that failed its checks (the
// operation fails and, on a writable handle, the index is rebuilt before it
// is tried again); a failure of another kind; and the start of an operation.
void nidx_ioerror(nidx_index *x, const char *step, uint32_t page, int code, int err);
void nidx_damaged(nidx_index *x, uint32_t page, const char *why);
void nidx_fail(nidx_index *x, const char *fault);
void nidx_clear_status(nidx_index *x);
void nidx_undamaged(nidx_index *x);     // the damage is mended: the fault stays
extern nidx_log_window nidx_io_window;   // page transfers and growth that failed

// --- What histjournal.cpp offers ------------------------------------------------------
// Writes the pages of a committed change in place and clears its descriptor;
// also rewrites a header whose last write failed. 0 when no change is left
// pending, -1 (logged) when the file still cannot be written.
int nidx_finish_pending(nidx_index *x);
// The buffer of NIDX_JOURNAL page images in which the tree plans its next
// change (no change is pending while it plans).
unsigned char *nidx_plan_buffer(nidx_index *x);
// Writes the n images of the plan buffer as pages[0 .. n-1] (pages numbered
// up to next are new), for the entry of the line at pos: one page in place at
// once (c: what it changes), several through the journal. 0, or -1 with the
// status's fault set.
int nidx_apply_plan(nidx_index *x, const uint32_t *pages, int n, uint32_t next, long pos,
                    const nidx_change &c = {});
// The tree gained an entry: the header's count follows at the next sync.
void nidx_count_entry(nidx_index *x);
// A read-only handle shares the file with a writer in another process: the
// cache and the record line last read count for one operation only, and
// the header is read afresh.
void nidx_refresh(nidx_index *x);

// --- What histtree.cpp offers ---------------------------------------------------------
// Forgets the descent of the last search (the pages were made anew).
void nidx_reset_descent(nidx_index *x);

// --- What histpeek.cpp offers ---------------------------------------------------------
// The places of the ring a writer's budget pays for (a quarter of it).
size_t nidx_ring_places(long long budget);
// Makes a ring of n places (0: none). 0, or -1 when memory cannot be had.
int nidx_alloc_ring(nidx_index *x, size_t n);
// Bytes one place of the ring takes, for the budget.
constexpr size_t NIDX_MEMO_BYTES = sizeof(nidx_key_memo);

// --- The bulk build (histbuild.cpp) ---------------------------------------------------
// Reads the keys of the record lines before upto, hashes them under seed and
// writes the tree they make into idx_fd: its pages from NIDX_FIRST_DATA on,
// the root at NIDX_ROOT, each sealed under seed; sort runs too large for
// memory go to a nameless file in tmpdir. Of lines of one key the first is
// entered. The number of entries, with the page count in *pages, or -1 after
// logging. Progress on standard error every 10^6 lines.
long nidx_build_pages(const hrec_file *rec, long upto, int idx_fd, uint64_t seed,
                      const char *tmpdir, uint32_t *pages);
