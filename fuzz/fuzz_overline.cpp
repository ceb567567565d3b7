// Fuzzes the overview line made from article text in memory against the line
// made from an article file holding the same bytes: the two must be equal,
// counted fields included (the line of a filed article is made the first
// way, the stored one's the second). A file that begins as a link stub is
// not compared.
#include <string.h>
#include <sys/stat.h>

#include "fuzz/fuzz_util.h"
#include "newsdb/overfmt.h"
#include "newsdb/spool.h"
#include "support/sizes.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    set_newsdir(fuzz_workdir().c_str());
    if (init_overviewfmt("", "-", "(none)") != 0 ||
        mkdir((fuzz_workdir() + "/f").c_str(), 0755) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Article text as the writer makes it holds no NUL.
    std::string text((const char *)data, size);
    for (char &ch : text)
        if (ch == '\0')
            ch = ' ';
    if (text.compare(0, 9, "X-Linked:") == 0)
        return 0;
    fuzz_write("f/1", (const uint8_t *)text.data(), text.size());
    char from_file[OVERLINE_SIZE], from_text[OVERLINE_SIZE];
    make_overline("f", 1, from_file);
    make_overline_text(text.data(), text.size(), from_text);
    if (strcmp(from_file, from_text) != 0)
        abort();
    return 0;
}
