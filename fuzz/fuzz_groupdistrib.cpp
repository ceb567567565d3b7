// Fuzzes the group distribution file: read_groupdistrib on the input and the
// default distribution of a few group lists.
#include "fuzz/fuzz_util.h"
#include "server/intake/inspect.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_write("group.distrib", data, size);
    if (read_groupdistrib(path.c_str()) < 0)
        abort();
    static const char *const one[] = {"misc.test", nullptr};
    static const char *const two[] = {"alt.one", "comp.lang.c", nullptr};
    static const char *const none[] = {nullptr};
    get_groupdistrib(one);
    get_groupdistrib(two);
    get_groupdistrib(none);
    free_groupdistrib();
    return 0;
}
