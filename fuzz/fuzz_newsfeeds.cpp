// Fuzzes the newsfeeds file: read_newsfeeds (every line through parse_site)
// on the input, a look-up of each site and the table freed again.
#include "fuzz/fuzz_util.h"
#include "server/feeds/feeds.h"
#include "support/test_hooks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    if (chdir(fuzz_workdir().c_str()) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_write("newsfeeds", data, size);
    if (read_newsfeeds(path.c_str()) != 0)
        abort();
    for (int i = 0; i < n_sites; i++) {
        if (!sites[i].name || !site_name_ok(sites[i].name))
            abort();   // a name unsafe as a file name must not enter the table
        if (find_site(sites[i].name) == nullptr)
            abort();
    }
    free_feeds();
    return 0;
}
