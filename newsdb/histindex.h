// History index: a B-tree of 4096-byte pages in base + ".idx" (format in
// histpage.h) that maps a message-id to the byte position of its line in the
// record file (histrec.h), derived from that file: rebuilt from it whenever it
// is found missing, of an older layout or damaged. It reads a key's text only
// through the record file's interface. No lock of its own: the history
// database (histdb.cpp) opens and uses it with history_mutex held, and the
// history store (history.cpp) calls nidx_peek and nidx_prefetch beside the
// holder and lends what they read under it. Its state is histindex_parts.h's,
// in the files that file names.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "newsdb/histpage.h"

struct hrec_file;
struct nidx_index;

constexpr int NIDX_MEMO_KEY = 75;         // longest key the ring remembers
constexpr long long NIDX_CACHE_DEFAULT = 8 * 1024 * 1024;

// Opens (read_only 0: creates when missing and locks out other writers) the
// index file at path over the record file rec, which stays open as long as
// the index (a writer has cut a torn last line already). A writer finishes a
// change its journal holds and rebuilds an index that is missing (with a
// non-empty record file), of the old layout, shorter than its header says,
// marked, ahead of the record file or failing the checks of its root and
// leftmost path. NULL after logging.
nidx_index *nidx_open(const char *path, hrec_file *rec, int read_only);
// Writes the header (when changed), closes the file and frees x: the
// close's result; NULL gives 0.
int nidx_close(nidx_index *x);
// Writes the header when it changed (entries, indexed end): 0 or -1 (logged).
int nidx_sync(nidx_index *x);
// Every record line before end is entered now (a store has been made).
void nidx_indexed(nidx_index *x, long end);
// The end of the record lines entered so far (as the header says).
long nidx_indexed_end(const nidx_index *x);
// Record position stored for key, or -1 (absent, NULL handle, page or record failure).
long nidx_getkey(nidx_index *x, const char *key);
// 1 when the index holds key, 0 when not, -1 on a NULL handle or a page or
// record failure.
int nidx_haskey(nidx_index *x, const char *key);
// Enters key with record position pos: 0 added; -1 already present
// (nidx_fault nullptr), or the index full, a page failure or a NULL handle
// (nidx_fault says which).
int nidx_addkey(nidx_index *x, const char *key, long pos);
// nidx_addkey for a key that nidx_haskey has just found absent, with no
// other index operation in between: enters it in the leaf that search
// ended in, without descending again (otherwise as nidx_addkey).
int nidx_addprobed(nidx_index *x, const char *key, long pos);
// Where key's entry lies: its record position, with its page and slot in
// *page and *slot; -1 when absent or on a failure.
long nidx_findkey(nidx_index *x, const char *key, uint32_t *page, int *slot);
// Points the entry at page and slot (as nidx_findkey gave them, no key added
// since) to record position pos, which must hold a line of the same key, so
// the order of the tree stays as it is: 0, or -1 after logging.
int nidx_setpos(nidx_index *x, uint32_t page, int slot, long pos);
// Why the last addition failed; nullptr when the key was present.
const char *nidx_fault(const nidx_index *x);

// Whether the index holds key, from the pages in memory and a leaf read
// from the file, without changing the index, so that it can run beside the
// thread that holds it: 1 yes, 0 no, -1 when it cannot tell (an inner page
// not in memory, keys alike in hash and length whose text it does not
// remember, a read-only index, or a change that overlapped it). The caller
// keeps the index from being closed meanwhile.
int nidx_peek(const nidx_index *x, const char *key);
// A leaf read from the file beside the lock for a store to come, which
// nidx_install lends the index under the lock, when it is still the page as
// it is, for the operations that follow (the store's read of it then costs
// nothing under the lock), until nidx_install(x, nullptr) ends the loan. The
// caller keeps it meanwhile.
struct nidx_prefetched {
    uint32_t page = 0;            // 0: nothing read
    size_t slot = 0;
    unsigned long handle = 0, changes = 0;
    uint32_t writes = 0;
    alignas(8) unsigned char image[NIDX_PAGE];
};
void nidx_prefetch(const nidx_index *x, const char *key, nidx_prefetched *pf);
void nidx_install(nidx_index *x, const nidx_prefetched *pf);
// Remembers that the record line at pos, appended after every line
// remembered so far, begins with key (len characters).
void nidx_remember(nidx_index *x, long pos, const char *key, size_t len);
// Forgets the keys of lines at or past pos: the record file was cut there.
void nidx_forget_from(nidx_index *x, long pos);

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
long nidx_rebuild(nidx_index *x, long upto, const char *why);

// Pages in the index file (as its header says; -1 for a NULL handle), which
// a refused store logs.
long nidx_pages(const nidx_index *x);
