// History index: a B-tree of 4096-byte pages in base + ".idx" (format in
// histpage.h) that maps a message-id to the byte position of its line in the
// record file, derived from that file: rebuilt from it whenever it is found
// missing, of an older layout or damaged. It has no lock of its own: only
// history.cpp calls it, with history_mutex held, but for nidx_peek, which
// reads beside the holder under the handle's change count. The database
// handle shared with the record-file layer is defined here.
#pragma once
#include <atomic>
#include <memory>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "newsdb/histpage.h"

constexpr int NDBM_RECBUF = 7940;         // record buffer; a read fills at most HISTLINE_READ
constexpr int NIDX_MEMO_KEY = 75;         // longest key the handle remembers
constexpr long long NIDX_CACHE_DEFAULT = 8 * 1024 * 1024;

// Database handle: the record file (history.cpp) and its index (histindex.cpp).
// Created with bufpos -1 by ndbm_open, freed by ndbm_close.
struct ndbm_handle {
    FILE *rec = nullptr;          // record file stream
    bool read_only = false;
    // --- index
    int idx_fd = -1;
    std::string idx_path;
    nidx_header hdr;              // as it is now; the file's copy is written by nidx_sync
    bool hdr_dirty = false;       // entries or indexed_end changed since the last header write
    long syncs_due = 0;           // stores since the last header write
    // Page cache: nslots page images allocated at open and never moved,
    // slot_page[s] the page slot s holds (0: none). Slot 0 holds the root,
    // slots 1 .. ninner-1 inner pages, the rest leaves, each found by its
    // page number (direct-mapped), so that leaves never push inner pages out.
    // A read-only handle keeps them for one operation only, since another
    // process may write the file meanwhile.
    uint32_t nslots = 0, ninner = 0;
    std::unique_ptr<unsigned char[]> slot_data;
    std::unique_ptr<std::atomic<uint32_t>[]> slot_page;
    // Per slot: a change count (leaf slots; odd while the slot changes), and
    // the writes of its pages to the file so far (leaf slots).
    std::unique_ptr<std::atomic<uint32_t>[]> slot_seq;
    std::unique_ptr<std::atomic<uint32_t>[]> slot_writes;
    unsigned long opened = 0;     // tells this open from others
    // The descent of the last search: the current page (pg points at its
    // image), its level, and the pages above it.
    uint32_t cur_page = 0;
    int cur_level = 0;
    const unsigned char *pg = nullptr;
    uint32_t stack[NIDX_STACK]{};
    int depth = 0;
    bool cmp_error = false;       // a record line needed by a comparison could not be read
    bool damaged = false;         // a page read failed its checks during this operation
    // The last search was nidx_haskey's and found its key (probe_key)
    // absent: the current page is the leaf where that key belongs, the stack
    // the way down to it.
    bool probed = false;
    std::string probe_key;
    // A change of several pages: plan_n images (NIDX_JOURNAL pages, made at
    // open) for plan_pages. While pending, the change is in the journal but
    // not yet all in place, and reads take those pages from the images.
    std::unique_ptr<unsigned char[]> plan;
    uint32_t plan_pages[NIDX_JOURNAL]{};
    int plan_n = 0;
    bool pending = false;
    bool header_unsure = false;   // a header write failed: the file's header is not known
    bool unusable = false;        // a rebuild failed: additions are refused until the next open
    const char *fault = nullptr;  // why the last addition failed (nullptr: the key was present)
    // --- record file
    bool wpending = false;        // lines written to the stream since its last flush
    // While at_end, endpos is the record file's size (appends are positioned
    // writes at endpos that bypass the stream); code that may change the
    // size or move the stream clears at_end.
    bool at_end = false;
    long endpos = -1;
    // The keys of the lines stored last, in the order of their positions (a
    // ring, writable handles only, sized from the cache budget at open and
    // never moved), so that a presence check beside the lock can tell an
    // offered key that was stored lately. A longer key leaves its place
    // unknown (len 0).
    struct key_memo {
        int64_t pos = -1;
        uint8_t len = 0;
        char key[NIDX_MEMO_KEY];
    };
    std::unique_ptr<key_memo[]> keys;
    size_t nkeys = 0;
    uint64_t keys_stored = 0;     // entries ever put in the ring
    // Odd while the root, the inner pages in memory or what the whole index
    // depends on change (nidx_peek reads them beside the writer and throws
    // away what a change overlapped); ring_seq the same for the ring.
    std::atomic<unsigned long> changes{0};
    std::atomic<unsigned long> ring_seq{0};
    int change_depth = 0;         // nested changes under way
    // record buffer
    long bufpos = -1;             // record position of the line in recbuf; -1 none
    bool rec_eof = false;         // the last record read found the end of the file
    char recbuf[NDBM_RECBUF]{};
};

// Opens (read_only 0: creates when missing and locks out other writers) the
// index file at path, the record file being open in h->rec (a writer has cut
// a torn last line already). A writer finishes a change its journal holds and
// rebuilds an index that is missing (with a non-empty record file), of the
// old layout, shorter than its header says, marked, ahead of the record file
// or failing the checks of its root and leftmost path. 0, or -1 after logging.
int nidx_init(ndbm_handle *h, const char *path, int read_only);
// Writes the header (when changed) and closes the file: the close's result; NULL gives 0.
int nidx_exit(ndbm_handle *h);
// Writes the header when it changed (entries, indexed end): 0 or -1 (logged).
int nidx_sync(ndbm_handle *h);
// Every record line before end is entered now (a store has been made).
void nidx_indexed(ndbm_handle *h, long end);
// Record position stored for key, or -1 (absent, NULL handle, page or record failure).
long nidx_getkey(ndbm_handle *h, const char *key);
// 1 when the index holds key, 0 when not, -1 on a NULL handle or a page or
// record failure.
int nidx_haskey(ndbm_handle *h, const char *key);
// Enters key with record position pos: 0 added; -1 already present (fault
// nullptr), or the index full, a page failure or a NULL handle (h->fault
// says which).
int nidx_addkey(ndbm_handle *h, const char *key, long pos);
// nidx_addkey for a key that nidx_haskey has just found absent, with no
// other index operation in between: enters it in the leaf that search
// ended in, without descending again (otherwise as nidx_addkey).
int nidx_addprobed(ndbm_handle *h, const char *key, long pos);
// Where key's entry lies: its record position, with its page and slot in
// *page and *slot; -1 when absent or on a failure.
long nidx_findkey(ndbm_handle *h, const char *key, uint32_t *page, int *slot);
// Points the entry at page and slot (as nidx_findkey gave them, no key added
// since) to record position pos, which must hold a line of the same key, so
// the order of the tree stays as it is: 0, or -1 after logging.
int nidx_setpos(ndbm_handle *h, uint32_t page, int slot, long pos);
// Whether the index holds key, from the pages in memory and a leaf read
// from the file, without changing the handle, so that it can run beside the
// thread that holds the handle: 1 yes, 0 no, -1 when it cannot tell (an
// inner page not in memory, keys alike in hash and length whose text it
// does not remember, a read-only handle, or a change that overlapped it).
// The caller keeps the handle from being closed meanwhile.
int nidx_peek(const ndbm_handle *h, const char *key);
// A leaf read from the file beside the lock for a store to come, which
// nidx_install puts in the cache under the lock when it is still the page
// as it is (the store's read of it then costs nothing under the lock).
struct nidx_prefetched {
    uint32_t page = 0;            // 0: nothing read
    size_t slot = 0;
    unsigned long handle = 0, changes = 0;
    uint32_t writes = 0;
    unsigned char image[NIDX_PAGE];
};
void nidx_prefetch(const ndbm_handle *h, const char *key, nidx_prefetched *pf);
void nidx_install(ndbm_handle *h, const nidx_prefetched *pf);
// Remembers that the record line at pos, appended after every line
// remembered so far, begins with key (len characters).
void nidx_remember(ndbm_handle *h, long pos, const char *key, size_t len);
// Forgets the keys of lines at or past pos: the record file was cut there.
void nidx_forget_from(ndbm_handle *h, long pos);
// At most one line a minute of a kind, with the count of those left out.
struct nidx_log_window {
    unsigned long last_ms = 0;
    long missed = 0;
    bool used = false;
    unsigned epoch = 0;
};
void nidx_log_limited(nidx_log_window *w, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Index trace switch (LOG_DEBUG traces).
void nidx_debug(int on);
// Bytes the next opened index may keep in memory: its page cache, the ring
// of remembered keys and its change buffer (default NIDX_CACHE_DEFAULT).
void nidx_cache_budget(long long bytes);

// Makes the index anew from the record lines before upto (a bulk build:
// the keys' hashes sorted, leaves and inner pages written bottom-up; of
// lines of one key the first is entered), with a fresh seed. Logs the count
// and the time; progress on standard error every 10^6 lines. The number of
// entries, or -1 after logging (the index is then marked for rebuilding).
long nidx_rebuild(ndbm_handle *h, long upto, const char *why);

// Reads the record line at pos into recbuf (cut at its line feed) and sets
// bufpos: 0, or -1 after logging (seek_what names a bad position).
int ndbm_readrecord(ndbm_handle *h, long pos, const char *seek_what);

// For tests and the benchmark.
uint64_t nidx_hash(const ndbm_handle *h, const char *key, size_t len);   // under the handle's seed
int nidx_depth(ndbm_handle *h);     // levels of the tree (1: the root only); -1 on failure
long nidx_pages(ndbm_handle *h);    // pages in the index file
long long nidx_memory(const ndbm_handle *h);   // bytes the handle keeps for the index
