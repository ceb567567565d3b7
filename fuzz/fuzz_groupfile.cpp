// Fuzzes a group's ".index" as a crash or damage may leave it: gfile_open on
// the input, and on an index it opens, the reads over its range, a filing
// above its highest article, a removal of its lowest and the places of some
// lines; the index closed and opened again must then hold what the changes
// left. Any header it takes has bounds that hold its articles, and the count
// of its entries (the open checks the header against every entry).
#include <limits.h>

#include <vector>

#include "fuzz/fuzz_util.h"
#include "newsdb/groupfile.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

static void check_header(const gfile_header &h)
{
    if (h.count < 0)
        abort();
    if (h.count == 0 ? h.low != 0 || h.high != 0 : h.low < 1 || h.low > h.high)
        abort();
}

// The reads over the whole range: present articles ascending within the
// bounds, the bounds among them. The number of present articles, -1 when
// they could not be read.
static long check_reads(const gfile &f, std::vector<group_line> *lines)
{
    const gfile_header &h = f.hdr;
    std::vector<int32_t> present;
    long n = -1;
    if (gfile_present(&f, &present) == 0) {
        n = (long)present.size();
        for (size_t i = 0; i < present.size(); i++)
            if (present[i] < h.low || present[i] > h.high || (i && present[i] <= present[i - 1]))
                abort();
        if (h.count > 0 && (present.empty() || present.front() != h.low || present.back() != h.high))
            abort();
    }
    int32_t next = 0;
    if (gfile_lines(&f, 0, LONG_MAX, 64, lines, &next) >= 0) {
        if (lines->size() > 64 || (next && (next < h.low || next > h.high)))
            abort();
        for (size_t i = 1; i < lines->size(); i++)
            if ((*lines)[i].number <= (*lines)[i - 1].number)
                abort();
    }
    std::vector<int32_t> since;
    gfile_since(&f, 0, &since);
    if (h.count > 0 && (gfile_find_present(&f, h.low, h.high, 1) != h.low ||
                        gfile_find_present(&f, h.high, h.low, -1) != h.high))
        abort();
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_write("index", data, size);
    gfile f;
    f.path = path;
    bool damaged;
    if (gfile_open(&f, &damaged) != 1)
        return 0;
    check_header(f.hdr);
    std::vector<group_line> lines;
    const gfile_header before = f.hdr;
    long present = check_reads(f, &lines);
    if (present < 0) {
        gfile_close(&f);
        return 0;
    }
    if (present != before.count)
        abort();
    if (before.high < INT32_MAX - 1) {
        int32_t n = before.high + 1;
        if (gfile_filed(&f, n, 1000) != before.count + 1 || f.hdr.high != n ||
            f.hdr.low != (before.count ? before.low : n))
            abort();
        if (before.count > 0) {
            int left = gfile_removed(&f, before.low);
            if (left >= 0 && (left != before.count || f.hdr.low <= before.low))
                abort();
        }
    }
    for (size_t i = 0; i < lines.size(); i++) {
        lines[i].len = (uint32_t)(i + 1);
        lines[i].off = (uint64_t)i * 100;
    }
    gfile_set_lines(&f, lines.data(), lines.size());
    const gfile_header kept = f.hdr;
    gfile_close(&f);

    gfile again;
    again.path = path;
    if (gfile_open(&again, &damaged) != 1)
        abort();
    if (again.hdr.count != kept.count || again.hdr.low != kept.low ||
        again.hdr.high != kept.high)
        abort();
    check_header(again.hdr);
    std::vector<group_line> after;
    if (check_reads(again, &after) != again.hdr.count)   // the changes kept the count exact
        abort();
    gfile_close(&again);
    return 0;
}
