// Fuzzes the overview format file: load_overviewfmt on the input, then every
// item looked up by name and cut out of a line of that many fields.
#include "fuzz/fuzz_util.h"
#include "newsdb/overfmt.h"
#include "support/sizes.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    if (init_overviewfmt("", "-", "") != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_write("overview.fmt", data, size);
    load_overviewfmt(path.c_str());
    int n = overview_items();
    if (n <= 0)
        abort();
    std::string line;
    for (int i = 1; i <= n; i++) {
        const overview_item *item = overview_item_at(i);
        if (!item)
            abort();
        int at = overview_index(item->name.c_str());
        if (at < 1 || at > i)
            abort();
        if (i > 1)
            line += '\t';
        line += "v" + std::to_string(i);
    }
    if (overview_item_at(0) || overview_item_at(n + 1))
        abort();
    for (int i = 0; i <= n + 1; i++) {
        char buf[OVERLINE_SIZE];
        snprintf(buf, sizeof buf, "%s", line.c_str());
        extract_overitem(buf, i);
    }
    return 0;
}
