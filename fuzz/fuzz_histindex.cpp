// Fuzzes the history index's file as a crash or damage may leave it. The
// input is an index without its journal area: the header page, the root, the
// tree pages. Its header page decodes to fields that encode to the same
// fields again. Each page is sealed at its place (so that what is tried is
// the structure past the checksum: count, level, children), as the input has
// it and with its children brought among the tree pages, and checked as the
// index checks a page read back: a page the check takes keeps within its
// entries, its level and the tree's pages, and no check reads past the page.
// Then the file made of it, its header encoded from the input's fields and
// every page sealed (a page whose reserved byte 15 is odd with its children
// brought among the tree pages, so that the tree code meets pages that pass
// the checks; the journal holding the tree pages as images for a header that
// names a change), is opened for writing over a record file of known lines,
// which finishes, takes or rebuilds it; every key is then found at its own
// line or not at all, the check beside the lock agrees with the lookup, and
// so after a new line is stored (its key found at its line or not at all)
// and the files are opened again. (A sealed page may hold its entries out of
// order, which the index takes as it stands: then a key can be missed, never
// found at another line.)
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "newsdb/histdb.h"
#include "newsdb/histindex.h"
#include "newsdb/histpage.h"

constexpr int LINES = 300;

static std::string base;
static std::string record_file;        // the record file every run starts from
static std::vector<std::string> keys;
static std::vector<long> where;         // position of each key's line
static const std::string new_key = "<new@fuzz.example>";   // stored after the record file

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    nidx_cache_budget(256 << 10);   // a few slots: pages come and go within one run
    base = fuzz_workdir() + "/history";
    for (int i = 0; i < LINES; i++) {
        keys.push_back("<k" + std::to_string(i) + "@fuzz.example>");
        where.push_back((long)record_file.size());
        record_file += keys.back() + " " + std::to_string(1000 + i) + "~-~1 1 g:" +
                       std::to_string(i + 1) + "\n";
    }
    return 0;
}

// The header's fields from page b: decoded, or read raw where it does not
// decode (then encoded anew, with a valid checksum).
static nidx_header header_of(const uint8_t *b, size_t n)
{
    nidx_header h;
    unsigned char page[NIDX_PAGE] = {};
    memcpy(page, b, n < (size_t)NIDX_PAGE ? n : (size_t)NIDX_PAGE);
    if (nidx_decode_header(page, &h) == 0) {
        unsigned char again[NIDX_PAGE];
        nidx_header h2;
        nidx_encode_header(h, again);
        if (nidx_decode_header(again, &h2) != 0 || h2.page_count != h.page_count ||
            h2.entries != h.entries || h2.flags != h.flags || h2.seed != h.seed ||
            h2.indexed_end != h.indexed_end || h2.jcount != h.jcount || h2.jpos != h.jpos ||
            h2.jsum != h.jsum || memcmp(h2.jpages, h.jpages, h.jcount * sizeof h.jpages[0]) != 0)
            abort();
        return h;
    }
    h.page_count = (uint32_t)le_get(page + 20, 4);
    h.entries = le_get(page + 24, 8);
    h.flags = (uint32_t)le_get(page + 44, 4);
    h.seed = le_get(page + 48, 8);
    h.indexed_end = le_get(page + 56, 8) % (record_file.size() + 2);
    h.jpos = le_get(page + 64, 8);
    h.jcount = (uint32_t)le_get(page + 72, 4) % (NIDX_JOURNAL + 1);
    h.jsum = le_get(page + 80, 8);
    for (uint32_t i = 0; i < h.jcount; i++)
        h.jpages[i] = (uint32_t)le_get(page + 96 + 4 * i, 4);
    return h;
}

// Brings the children of a page image among the tree pages NIDX_FIRST_DATA
// to pages - 1 (none in a leaf); the other fields stay as they are.
static void children_within(unsigned char *img, uint32_t pages)
{
    const bool leaf = pg_level(img) == 0;
    const uint32_t span = pages > NIDX_FIRST_DATA ? pages - NIDX_FIRST_DATA : 1;
    auto fit = [&](uint32_t c) { return leaf ? 0 : NIDX_FIRST_DATA + c % span; };
    pg_set_leftmost(img, fit(pg_leftmost(img)));
    for (int i = 0; i < NIDX_ENTRIES; i++)
        e_set_child(pg_entry(img, i), fit(e_child(pg_entry(img, i))));
}

// Checks the image as a read of page n of an index of that seed and page
// count does, on a copy of one page's bytes exactly (so that a read past it
// is found): the check tells why it fails, gives the same answer for the
// page's own level, and a page it takes holds at most NIDX_ENTRIES entries,
// a level of the tree (not another), children among the tree pages (none in
// a leaf), and fails at any other place.
static void check_page(const unsigned char *img, uint32_t n, uint64_t seed, uint32_t pages)
{
    std::unique_ptr<unsigned char[]> own(new unsigned char[NIDX_PAGE]);
    const unsigned char *p = own.get();
    memcpy(own.get(), img, NIDX_PAGE);
    const char *why = nullptr;
    const bool ok = nidx_page_ok(p, n, seed, -1, pages, &why);
    const int count = pg_count(p), level = pg_level(p);
    if (ok != (why == nullptr) || nidx_page_ok(p, n, seed, level, pages, nullptr) != ok)
        abort();
    if (!ok)
        return;
    if (count > NIDX_ENTRIES || level > NIDX_STACK ||
        nidx_page_ok(p, n, seed, level + 1, pages, nullptr) ||
        nidx_page_ok(p, n + 1, seed, -1, pages, nullptr))
        abort();
    auto child_ok = [&](uint32_t c) {
        return level == 0 ? c == 0 : c >= NIDX_FIRST_DATA && c < pages;
    };
    if (!child_ok(pg_leftmost(p)))
        abort();
    for (int i = 0; i < count; i++)
        if (!child_ok(e_child(pg_entry(p, i))))
            abort();
}

// A key (of a sample spread over the tree, and the new one) is found at its
// own line or not at all, and the check beside the lock never says otherwise.
static void check_key(nidx_index *x, const std::string &key, long line)
{
    long pos = nidx_getkey(x, key.c_str());
    if (pos != -1 && pos != line)
        abort();
    int peek = nidx_peek(x, key.c_str());
    if (peek != -1 && peek != (pos >= 0))
        abort();
}

static void check_keys(history_db *d)
{
    nidx_index *x = hdb_index(d);
    for (int i = 0; i < LINES; i += 7)
        check_key(x, keys[(size_t)i], where[(size_t)i]);
    check_key(x, new_key, (long)record_file.size());
    if (nidx_getkey(x, "<absent@fuzz.example>") != -1 ||
        nidx_peek(x, "<absent@fuzz.example>") == 1)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The index file: the header encoded from the input's fields; the root
    // and the tree pages from the input's next pages, each sealed; the
    // journal area holding, for a header that names a change, the input's
    // tree pages as the images of its targets.
    nidx_header h = header_of(data, size);
    size_t given = size > (size_t)NIDX_PAGE ? (size - 1) / NIDX_PAGE : 0;   // root and tree pages
    if (given > 64)
        given = 64;
    const uint32_t pages = (uint32_t)(NIDX_FIRST_DATA + (given > 1 ? given - 1 : 0));
    auto raw_page = [&](size_t k, unsigned char *img) {   // k: 1 the root
        memset(img, 0, NIDX_PAGE);
        size_t from = k * NIDX_PAGE;
        if (from < size)
            memcpy(img, data + from, size - from < (size_t)NIDX_PAGE ? size - from : NIDX_PAGE);
    };
    auto input_page = [&](size_t k, uint32_t as, unsigned char *img) {
        raw_page(k, img);
        if (img[15] & 1)
            children_within(img, pages);
        nidx_seal(img, as, h.seed);
    };

    // The pages as they are read back, at their places in the file.
    for (size_t k = 1; k <= given; k++) {
        uint32_t as = k == 1 ? NIDX_ROOT : (uint32_t)(NIDX_FIRST_DATA + k - 2);
        unsigned char img[NIDX_PAGE];
        raw_page(k, img);
        nidx_seal(img, as, h.seed);
        check_page(img, as, h.seed, pages);
        children_within(img, pages);
        nidx_seal(img, as, h.seed);
        check_page(img, as, h.seed, pages);
    }
    std::string file((size_t)NIDX_FIRST_DATA * NIDX_PAGE, '\0');
    nidx_encode_header(h, (unsigned char *)file.data());
    if (given >= 1)
        input_page(1, NIDX_ROOT, (unsigned char *)file.data() + NIDX_PAGE);
    for (uint32_t j = 0; j < h.jcount && j + 2 <= given; j++)
        input_page(j + 2, h.jpages[j],
                   (unsigned char *)file.data() + (size_t)(NIDX_JOURNAL_FIRST + j) * NIDX_PAGE);
    for (size_t k = 2; k <= given; k++) {
        unsigned char img[NIDX_PAGE];
        input_page(k, (uint32_t)(NIDX_FIRST_DATA + k - 2), img);
        file.append((const char *)img, NIDX_PAGE);
    }
    fuzz_write("history.idx", (const uint8_t *)file.data(), size == 0 ? 0 : file.size());
    fuzz_write("history.pag", (const uint8_t *)record_file.data(), record_file.size());

    history_db *d = hdb_open(base.c_str(), 0);
    if (!d)
        return 0;
    check_keys(d);
    hdb_store(d, (new_key + " 2000~-~1 1 g:9").c_str());
    check_keys(d);
    hdb_close(d);
    d = hdb_open(base.c_str(), 0);
    if (!d)
        abort();
    check_keys(d);
    hdb_close(d);
    return 0;
}
