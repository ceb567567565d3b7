// Fuzzes the mail paths file: read_mailpaths on the input and the moderator
// address of a few groups, in a buffer just large enough and in a small one.
#include "fuzz/fuzz_util.h"
#include "server/intake/modmail.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_write("mailpaths", data, size);
    if (read_mailpaths(path.c_str()) < 0)
        abort();
    static const char *const groups[] = {"comp.lang.c", "local.admin", "x", "a.b.c.d.e.f.g.h"};
    for (const char *g : groups) {
        char addr[MODERATOR_ADDRESS_SIZE];
        if (moderator_address(g, addr, sizeof addr) == 0 && strnlen(addr, sizeof addr) == sizeof addr)
            abort();
        char small[8];
        if (moderator_address(g, small, sizeof small) == 0 && strnlen(small, sizeof small) == sizeof small)
            abort();
    }
    free_mailpaths();
    return 0;
}
