// Fuzzes the line loader: load_file and load_textfile on the input written to
// a file. Every delivered line must be non-empty, free of line ends and must
// not begin with a blank; the count must match the list.
#include "fuzz/fuzz_util.h"
#include "support/textfile.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_write("text", data, size);
    char *block = load_file(path.c_str());
    if (!block)
        abort();
    if (memcmp(block, data, size) != 0 || block[size] != '\n' || block[size + 1] != '\0')
        abort();
    free(block);

    string_list list = nullptr;
    int n = load_textfile(path.c_str(), &list);
    if (n < 0)
        abort();
    if (n > 0) {
        for (int i = 0; i < n; i++) {
            const char *line = list[i];
            if (!line || !*line || line[0] == ' ' || line[0] == '\t' || strchr(line, '\n'))
                abort();
        }
        if (list[n])
            abort();
        free_textfile(list);
    }
    return 0;
}
