// Fuzzes the active file loader: load_active on the input, then walks the
// table by name and by index, saves it and loads the saved file again, which
// must give the same number of groups.
#include "fuzz/fuzz_util.h"
#include "newsdb/active.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    if (init_active(fuzz_workdir().c_str()) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_write("active", data, size);
    int n = load_active(path.c_str());
    if (n <= 0)
        return 0;
    char name[GROUPNAME_SIZE] = "";
    int walked = 0;
    while (next_group(name, sizeof name)) {
        int32_t count, low, high;
        query_active(name, &count, &low, &high);
        test_active(name);
        walked++;
    }
    for (int i = 0;; i++) {
        char buf[512] = "";
        if (get_groupentry(i, buf, sizeof buf) < 0 && i >= n)
            break;
        if (i > n + 1)
            abort();
    }
    if (save_active(path.c_str(), 1) != 0)
        abort();
    int again = load_active(path.c_str());
    if (again != n)
        abort();
    (void)walked;
    return 0;
}
