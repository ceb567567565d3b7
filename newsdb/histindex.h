// History index: a B-tree of 1024-byte pages in base + ".idx" that maps a
// message-id to the byte position of its line in the record file. It has no
// lock of its own: only history.cpp calls it, with history_mutex held, but
// for nidx_peek, which reads beside the holder under the handle's change
// count. The database handle shared with the record-file layer is defined here.
#pragma once
#include <atomic>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <vector>
#include "support/sizes.h"

constexpr int NIDX_ENTRIES = 60;          // entry slots per page
constexpr int NIDX_ENTRY_BYTES = 17;      // one entry on disk
constexpr int NIDX_STACK = 20;            // deepest descent
constexpr int NIDX_MAX_PAGES = 32768;     // page numbers are signed 16-bit
constexpr int NDBM_RECBUF = 7940;         // record buffer; a read fills at most HISTLINE_READ
constexpr int NIDX_MEMO_KEY = 75;         // longest key the handle remembers

// One index entry, decoded (on disk: pos 4, child 2, keylen 2, hash 8, 0; little-endian).
struct nidx_entry {
    int32_t pos;                  // record position of the line that begins with the key
    int16_t child;                // page of the keys above this entry; 0 in a leaf
    int16_t keylen;               // key length in characters
    unsigned char hash[8];        // nidx_hash of the key
};

// One page, decoded (on disk: leftmost 2, count 2, 60 entries of 17 bytes).
struct nidx_page {
    int16_t leftmost;             // page of the keys below entry 0; 0 in a leaf
    int16_t count;                // entries in use, 0..60
    nidx_entry e[NIDX_ENTRIES];
};

// Database handle: the record file (history.cpp) and its index (histindex.cpp).
// Created zero-filled with bufpos -1 by ndbm_open, freed by ndbm_close.
struct ndbm_handle {
    FILE *rec = nullptr;          // record file stream
    bool read_only = false;
    // index
    int idx_fd = -1;
    int page_count = 0;           // pages in the file = number of the next new page
    nidx_page page{};             // page image being changed by an insertion
    const nidx_page *pg = nullptr; // current page as read (points into the cache)
    int cur_page = -1;            // -1: none loaded
    bool dirty = false;
    int16_t stack[NIDX_STACK]{};  // pages above the current one
    int depth = 0;
    bool cmp_error = false;       // a record line needed by a comparison could not be read
    // The last search was nidx_haskey's and found its key (probe_key)
    // absent: the current page is the leaf where that key belongs, the stack
    // the way down to it.
    bool probed = false;
    std::string probe_key;
    // Decoded images of the pages read or written so far (the file stays the
    // authority; every write goes to the file). cache_ok[n] tells whether
    // cache[n] holds page n. A read-only handle keeps them for one operation
    // only, since another process may write the file meanwhile.
    std::vector<nidx_page> cache;
    std::vector<char> cache_ok;
    bool wpending = false;        // lines written to the stream since its last flush
    // While at_end, endpos is the record file's size (appends are positioned
    // writes at endpos that bypass the stream); code that may change the
    // size or move the stream clears at_end.
    bool at_end = false;
    long endpos = -1;
    // The keys of the lines stored last, in the order of their positions (a
    // ring, writable handles only, made at open and never moved), so that
    // keys of equal length and hash compare without a read of the record
    // file: sequential message-ids often share their hash. A longer key
    // leaves its place unknown (len 0).
    struct key_memo {
        int32_t pos = -1;
        uint8_t len = 0;
        char key[NIDX_MEMO_KEY];
    };
    std::vector<key_memo> keys;
    uint64_t keys_stored = 0;     // entries ever put in the ring
    // Odd while the pages in memory or the memo change (nidx_peek reads
    // them beside the writer and throws away what a change overlapped).
    std::atomic<unsigned long> changes{0};
    int change_depth = 0;         // nested changes under way
    // record buffer
    long bufpos = -1;             // record position of the line in recbuf; -1 none
    char recbuf[NDBM_RECBUF]{};
};

// Opens (read_only 0: creates when missing and locks out other writers) the
// index file at path: 0, or -1 after logging the cause.
int nidx_init(ndbm_handle *h, const char *path, int read_only);
// Writes a dirty page back and closes the file: the close's result; NULL gives 0.
int nidx_exit(ndbm_handle *h);
// Record position stored for key, or -1 (absent, NULL handle, page or record failure).
long nidx_getkey(ndbm_handle *h, const char *key);
// 1 when the index holds key, 0 when not, -1 on a NULL handle or a page or
// record failure.
int nidx_haskey(ndbm_handle *h, const char *key);
// Enters key with record position pos: 0 added; -1 already present, NULL
// handle, page I/O failure, or no page numbers left for the split it needs.
int nidx_addkey(ndbm_handle *h, const char *key, long pos);
// nidx_addkey for a key that nidx_haskey has just found absent, with no
// other index operation in between: enters it in the leaf that search
// ended in, without descending again (otherwise as nidx_addkey).
int nidx_addprobed(ndbm_handle *h, const char *key, long pos);
// Where key's entry lies: its record position, with its page and slot in
// *page and *slot; -1 when absent or on a failure.
long nidx_findkey(ndbm_handle *h, const char *key, int *page, int *slot);
// Points the entry at page and slot (as nidx_findkey gave them, no key added
// since) to record position pos, which must hold a line of the same key, so
// the order of the tree stays as it is: 0, or -1 after logging.
int nidx_setpos(ndbm_handle *h, int page, int slot, long pos);
// Whether the index holds key, from the pages in memory alone and without
// changing the handle, so that it can run beside the thread that holds the
// handle: 1 yes, 0 no, -1 when it cannot tell (a page not in memory, keys
// alike in length and hash whose text it does not remember, a read-only
// handle, or a change of the pages in memory that overlapped it). The
// caller keeps the handle from being closed meanwhile.
int nidx_peek(const ndbm_handle *h, const char *key);
// Remembers that the record line at pos, appended after every line
// remembered so far, begins with key (len characters).
void nidx_remember(ndbm_handle *h, long pos, const char *key, size_t len);
// Forgets the keys of lines at or past pos: the record file was cut there.
void nidx_forget_from(ndbm_handle *h, long pos);
// Index trace switch (LOG_DEBUG traces).
void nidx_debug(int on);

// Crash repair: the highest record position of any entry on any page (-1 for
// an index without entries, -2 when a page cannot be read, logged), and the
// emptying of the index to one empty root page so that it can be built again
// from the record file (0, or -1 after logging).
long nidx_maxpos(ndbm_handle *h);
int nidx_clear(ndbm_handle *h);

// Reads the record line at pos into recbuf (cut at its line feed) and sets
// bufpos: 0, or -1 after logging (seek_what names a bad position).
int ndbm_readrecord(ndbm_handle *h, long pos, const char *seek_what);

// Tree internals, exposed for tests and the benchmark.
void nidx_hash(const char *key, int len, unsigned char out[8]);
int nidx_depth(ndbm_handle *h);     // levels of the tree (1: the root only); -1 on failure
int nidx_pages(ndbm_handle *h);     // pages in the index file
