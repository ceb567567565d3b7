// History index file format: the header page, the tree pages and their
// entries, little-endian, each page sealed by a checksum; and the seeded key
// hash that orders the tree. No state and no lock: shared by the index's
// files (histindex_parts.h) and its bulk build from the record file
// (histbuild.cpp).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "support/bytes.h"
#include "support/sizes.h"

// File: page 0 the header, page NIDX_ROOT the root (it never moves), pages
// NIDX_JOURNAL_FIRST .. NIDX_FIRST_DATA - 1 the journal area, tree pages
// after it. A page number is unsigned 32-bit; 0 in a child field is "none".
constexpr int NIDX_PAGE = INDEX_PAGE_SIZE;          // 4096
constexpr int NIDX_OLD_PAGE = 1024;                 // pages of the index without a header
constexpr int NIDX_PAGE_HEAD = 16;                  // checksum 8, leftmost 4, count 2, level 1, 0
constexpr int NIDX_ENTRY_BYTES = 20;                // hash 8, position 6, child 4, key length 2
constexpr int NIDX_ENTRIES = (NIDX_PAGE - NIDX_PAGE_HEAD) / NIDX_ENTRY_BYTES;   // 204
constexpr int NIDX_STACK = 15;                      // deepest descent (levels below the root)
constexpr int NIDX_JOURNAL = 2 * NIDX_STACK + 3;    // pages one insertion may change
constexpr uint32_t NIDX_ROOT = 1;
constexpr uint32_t NIDX_JOURNAL_FIRST = 2;
constexpr uint32_t NIDX_FIRST_DATA = NIDX_JOURNAL_FIRST + NIDX_JOURNAL;
constexpr uint32_t NIDX_MAX_PAGES = 0x7fffffffu;    // pages a file may have
constexpr uint64_t NIDX_MAX_POS = (1ull << 48) - 1; // largest record position
constexpr uint32_t NIDX_VERSION = 2;
constexpr char NIDX_MAGIC[9] = "KVHIDX02";
constexpr uint32_t NIDX_NEEDS_REBUILD = 1;          // header flag

// The header page, decoded. Encoded: magic 8, version 4, page size 4, entry
// size 4, page count 4, entry count 8, root 4, journal first page 4, journal
// capacity 4, flags 4, seed 8, indexed end 8, the journal descriptor (line
// position 8, count 4, checksum 8, target pages 4 each) and, in the page's
// last 8 bytes, the checksum of all before them.
struct nidx_header {
    uint32_t page_count = 0;       // pages in the file
    uint64_t entries = 0;          // entries in the tree (as of the last header write)
    uint32_t root = NIDX_ROOT;
    uint32_t flags = 0;
    uint64_t seed = 0;             // key hash seed, chosen when the index is made
    uint64_t indexed_end = 0;      // every record line before this offset is entered
    // Journal descriptor: jcount > 0 while the jcount pages of the journal
    // area are images still to be written to jpages (a change of several
    // pages under way); jpos is the record position of the line whose entry
    // the change adds, jsum the fold of the images' checksums.
    uint64_t jpos = 0;
    uint32_t jcount = 0;
    uint64_t jsum = 0;
    uint32_t jpages[NIDX_JOURNAL] = {};
};

// --- Tree pages ------------------------------------------------------------------
inline uint32_t pg_leftmost(const unsigned char *p) { return (uint32_t)le_get(p + 8, 4); }
inline int pg_count(const unsigned char *p) { return (int)le_get(p + 12, 2); }
inline int pg_level(const unsigned char *p) { return p[14]; }
inline void pg_set_leftmost(unsigned char *p, uint32_t n) { le_put(p + 8, 4, n); }
inline void pg_set_count(unsigned char *p, int n) { le_put(p + 12, 2, (uint64_t)n); }
inline void pg_set_level(unsigned char *p, int n) { p[14] = (unsigned char)n; p[15] = 0; }

inline const unsigned char *pg_entry(const unsigned char *p, int i)
{
    return p + NIDX_PAGE_HEAD + i * NIDX_ENTRY_BYTES;
}
inline unsigned char *pg_entry(unsigned char *p, int i)
{
    return p + NIDX_PAGE_HEAD + i * NIDX_ENTRY_BYTES;
}
inline uint64_t e_hash(const unsigned char *e) { return le_get(e, 8); }
inline uint64_t e_pos(const unsigned char *e) { return le_get(e + 8, 6); }
inline uint32_t e_child(const unsigned char *e) { return (uint32_t)le_get(e + 14, 4); }
inline int e_len(const unsigned char *e) { return (int)le_get(e + 18, 2); }
inline void e_set(unsigned char *e, uint64_t hash, uint64_t pos, uint32_t child, int len)
{
    le_put(e, 8, hash);
    le_put(e + 8, 6, pos);
    le_put(e + 14, 4, child);
    le_put(e + 18, 2, (uint64_t)len);
}
inline void e_set_child(unsigned char *e, uint32_t child) { le_put(e + 14, 4, child); }
inline void e_set_pos(unsigned char *e, uint64_t pos) { le_put(e + 8, 6, pos); }

// The same fields of an image that another thread may change meanwhile (a
// cache slot read beside the lock): read by atomic loads of the aligned
// 8-byte words that hold them, the image lying in words of its own.
inline uint64_t le_get_racy(const unsigned char *p, int bytes)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uintptr_t a = (uintptr_t)p, w = a & ~(uintptr_t)7;
    unsigned shift = (unsigned)(a - w) * 8;
    uint64_t v = __atomic_load_n((const uint64_t *)w, __ATOMIC_RELAXED) >> shift;
    if (shift + 8 * (unsigned)bytes > 64)
        v |= __atomic_load_n((const uint64_t *)(w + 8), __ATOMIC_RELAXED) << (64 - shift);
    return bytes == 8 ? v : v & ((1ull << (8 * bytes)) - 1);
#else
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | __atomic_load_n(p + i, __ATOMIC_RELAXED);
    return v;
#endif
}
inline uint32_t pg_leftmost_racy(const unsigned char *p) { return (uint32_t)le_get_racy(p + 8, 4); }
inline int pg_count_racy(const unsigned char *p) { return (int)le_get_racy(p + 12, 2); }
inline int pg_level_racy(const unsigned char *p) { return (int)le_get_racy(p + 14, 1); }
inline uint64_t e_hash_racy(const unsigned char *e) { return le_get_racy(e, 8); }
inline uint64_t e_pos_racy(const unsigned char *e) { return le_get_racy(e + 8, 6); }
inline uint32_t e_child_racy(const unsigned char *e) { return (uint32_t)le_get_racy(e + 14, 4); }
inline int e_len_racy(const unsigned char *e) { return (int)le_get_racy(e + 18, 2); }

// An empty page of the given level (all bytes 0 but the level).
inline void pg_clear(unsigned char *p, int level)
{
    memset(p, 0, NIDX_PAGE);
    pg_set_level(p, level);
}

// The checksum of page n's image (bytes 8 to the end), seeded by the index's
// seed and n, so that a page of another index or another place fails it.
uint64_t nidx_page_sum(const unsigned char *p, uint32_t n, uint64_t seed);
// Writes the checksum into the image before it goes out as page n.
inline void nidx_seal(unsigned char *p, uint32_t n, uint64_t seed)
{
    le_put(p, 8, nidx_page_sum(p, n, seed));
}
// Whether the image read as page n is one this index wrote there: checksum,
// count, level (level < 0: any) and children within [first, count) of pages
// (none in a leaf). The cause of a failure in *why.
bool nidx_page_ok(const unsigned char *p, uint32_t n, uint64_t seed, int level,
                  uint32_t page_count, const char **why);

// --- Header ----------------------------------------------------------------------
void nidx_encode_header(const nidx_header &h, unsigned char *page);
// 0 decoded; -1 not an index of this layout (magic, version, sizes); -2 its
// checksum or a field is wrong.
int nidx_decode_header(const unsigned char *page, nidx_header *h);

// --- Key hash --------------------------------------------------------------------
// A keyed 64-bit hash (SipHash-2-4) of the whole key under the index's seed:
// ids cannot be chosen to collide without knowing the seed.
uint64_t nidx_keyhash(uint64_t seed, const char *key, size_t len);
// The same, without hashing again the key the calling thread asked for
// last: the checks and the store of one message-id hash it several times.
uint64_t nidx_keyhash_again(uint64_t seed, const char *key, size_t len);
// A new random seed.
uint64_t nidx_new_seed();
