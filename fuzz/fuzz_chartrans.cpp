// Fuzzes the character translation file: read_chartrans on the input, then
// both tables applied to every byte value and the code-word parser on the input.
#include "fuzz/fuzz_util.h"
#include "server/xlat.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_write("chartran", data, size);
    read_chartrans(path.c_str());
    char all[256];
    for (int i = 0; i < 255; i++)
        all[i] = (char)(i + 1);
    all[255] = '\0';
    tran2bse(all);
    tran2rdr(all);
    std::string text = fuzz_text(data, size);
    if (parse_char_code(text.c_str()) > 255)
        abort();
    return 0;
}
