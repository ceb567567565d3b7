// History index file format: page checksums and checks, the header's
// encoding, the seeded key hash. Pure functions over buffers the callers own
// (the index's files, histbuild.cpp), but for each thread's memo of the last
// key it hashed again; no lock.
#include "newsdb/histpage.h"

#include <bit>
#include <random>

#include "support/test_hooks.h"

// --- Page checksum ------------------------------------------------------------------
// Four independent multiply-rotate lanes over the 8-byte words after the
// checksum field, then a final mix: fast enough for every page read from
// the file and every page written, and any damaged byte changes it.

constexpr uint64_t P1 = 0x9e3779b185ebca87ull, P2 = 0xc2b2ae3d27d4eb4full,
                   P3 = 0x165667b19e3779f9ull;

static inline uint64_t lane(uint64_t acc, uint64_t w)
{
    return std::rotl(acc + w * P2, 31) * P1;
}

static inline uint64_t final_mix(uint64_t h)
{
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

uint64_t nidx_page_sum(const unsigned char *p, uint32_t n, uint64_t seed)
{
    uint64_t a = seed + P1 + P2, b = seed + P2, c = seed ^ ((uint64_t)n << 32 | n), d = seed - P1;
    const int words = (NIDX_PAGE - 8) / 8;   // 511
    int i = 0;
    for (; i + 4 <= words; i += 4) {
        const unsigned char *w = p + 8 + i * 8;
        a = lane(a, le_get(w, 8));
        b = lane(b, le_get(w + 8, 8));
        c = lane(c, le_get(w + 16, 8));
        d = lane(d, le_get(w + 24, 8));
    }
    uint64_t h = std::rotl(a, 1) + std::rotl(b, 7) + std::rotl(c, 12) + std::rotl(d, 18) + n;
    for (; i < words; i++)
        h = std::rotl(h ^ lane(0, le_get(p + 8 + i * 8, 8)), 27) * P1 + P3;
    return final_mix(h);
}

bool nidx_page_ok(const unsigned char *p, uint32_t n, uint64_t seed, int level,
                  uint32_t page_count, const char **why)
{
    const char *fault = nullptr;
    int count = pg_count(p);
    int lvl = pg_level(p);
    if (le_get(p, 8) != nidx_page_sum(p, n, seed))
        fault = "checksum";
    else if (count > NIDX_ENTRIES || lvl > NIDX_STACK || (level >= 0 && lvl != level))
        fault = "count or level";
    else {
        auto child_ok = [&](uint32_t c) {
            return lvl == 0 ? c == 0 : c >= NIDX_FIRST_DATA && c < page_count;
        };
        if (!child_ok(pg_leftmost(p)))
            fault = "child page";
        for (int i = 0; i < count && !fault; i++)
            if (!child_ok(e_child(pg_entry(p, i))))
                fault = "child page";
    }
    if (why)
        *why = fault;
    return fault == nullptr;
}

// --- Header ----------------------------------------------------------------------

constexpr int HDR_JOURNAL = 96;              // offset of the journal's targets
constexpr int HDR_SUM = NIDX_PAGE - 8;       // the header's checksum
static_assert(HDR_JOURNAL + 4 * NIDX_JOURNAL <= HDR_SUM, "journal descriptor fits the header");

void nidx_encode_header(const nidx_header &h, unsigned char *b)
{
    memset(b, 0, NIDX_PAGE);
    memcpy(b, NIDX_MAGIC, 8);
    le_put(b + 8, 4, NIDX_VERSION);
    le_put(b + 12, 4, NIDX_PAGE);
    le_put(b + 16, 4, NIDX_ENTRY_BYTES);
    le_put(b + 20, 4, h.page_count);
    le_put(b + 24, 8, h.entries);
    le_put(b + 32, 4, h.root);
    le_put(b + 36, 4, NIDX_JOURNAL_FIRST);
    le_put(b + 40, 4, NIDX_JOURNAL);
    le_put(b + 44, 4, h.flags);
    le_put(b + 48, 8, h.seed);
    le_put(b + 56, 8, h.indexed_end);
    le_put(b + 64, 8, h.jpos);
    le_put(b + 72, 4, h.jcount);
    le_put(b + 80, 8, h.jsum);
    for (uint32_t i = 0; i < h.jcount && i < (uint32_t)NIDX_JOURNAL; i++)
        le_put(b + HDR_JOURNAL + 4 * i, 4, h.jpages[i]);
    le_put(b + HDR_SUM, 8, nidx_page_sum(b, 0, 0) ^ le_get(b, 8) * P3);
}

int nidx_decode_header(const unsigned char *b, nidx_header *h)
{
    if (memcmp(b, NIDX_MAGIC, 8) != 0 || le_get(b + 8, 4) != NIDX_VERSION ||
        le_get(b + 12, 4) != NIDX_PAGE || le_get(b + 16, 4) != NIDX_ENTRY_BYTES)
        return -1;
    // The checksum covers every byte before it: the page sum skips the
    // first 8 (the magic), which are mixed in apart, and includes the last 8
    // (the checksum itself), so they are taken out again.
    unsigned char copy[NIDX_PAGE];
    memcpy(copy, b, NIDX_PAGE);
    le_put(copy + HDR_SUM, 8, 0);
    if (le_get(b + HDR_SUM, 8) != (nidx_page_sum(copy, 0, 0) ^ le_get(b, 8) * P3))
        return -2;
    h->page_count = (uint32_t)le_get(b + 20, 4);
    h->entries = le_get(b + 24, 8);
    h->root = (uint32_t)le_get(b + 32, 4);
    h->flags = (uint32_t)le_get(b + 44, 4);
    h->seed = le_get(b + 48, 8);
    h->indexed_end = le_get(b + 56, 8);
    h->jpos = le_get(b + 64, 8);
    h->jcount = (uint32_t)le_get(b + 72, 4);
    h->jsum = le_get(b + 80, 8);
    if (h->root != NIDX_ROOT || le_get(b + 36, 4) != NIDX_JOURNAL_FIRST ||
        le_get(b + 40, 4) != NIDX_JOURNAL || h->jcount > (uint32_t)NIDX_JOURNAL ||
        h->page_count < NIDX_FIRST_DATA || h->page_count > NIDX_MAX_PAGES)
        return -2;
    for (uint32_t i = 0; i < h->jcount; i++)
        h->jpages[i] = (uint32_t)le_get(b + HDR_JOURNAL + 4 * i, 4);
    return 0;
}

// --- Key hash ----------------------------------------------------------------------

static uint64_t hash_mask = ~0ull;   // tests narrow the hash to make keys collide

void set_history_hash_mask(uint64_t mask) { hash_mask = mask ? mask : ~0ull; }

// The hash before the test mask.
static uint64_t raw_keyhash(uint64_t seed, const char *key, size_t len)
{
    const uint64_t k0 = seed, k1 = final_mix(seed ^ P1);
    uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull,
             v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    };
    const unsigned char *k = (const unsigned char *)key;
    size_t whole = len - len % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = le_get(k + i, 8);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    uint64_t last = (uint64_t)len << 56;
    for (size_t i = whole; i < len; i++)
        last |= (uint64_t)k[i] << (8 * (i - whole));
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; i++)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t nidx_keyhash(uint64_t seed, const char *key, size_t len)
{
    return raw_keyhash(seed, key, len) & hash_mask;
}

// The calling thread's last key of nidx_keyhash_again and its hash.
namespace {
constexpr size_t KEY_MEMO_BYTES = 256;
struct key_memo {
    uint64_t seed = 0, hash = 0;
    size_t len = SIZE_MAX;        // none yet
    char key[KEY_MEMO_BYTES];
};
thread_local key_memo last_key;
}

uint64_t nidx_keyhash_again(uint64_t seed, const char *key, size_t len)
{
    key_memo &m = last_key;
    if (m.len == len && m.seed == seed && memcmp(m.key, key, len) == 0)
        return m.hash & hash_mask;
    uint64_t h = raw_keyhash(seed, key, len);
    if (len <= KEY_MEMO_BYTES) {
        memcpy(m.key, key, len);
        m.len = len;
        m.seed = seed;
        m.hash = h;
    }
    return h & hash_mask;
}

uint64_t nidx_new_seed()
{
    std::random_device rd;
    uint64_t s = (uint64_t)rd() << 32 ^ rd();
    return final_mix(s ^ (uint64_t)(uintptr_t)&s);
}
