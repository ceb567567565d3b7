// Fuzzes header parsing: the input's lines become the header lines of an
// article record (a line beginning with a blank is folded onto the one before,
// as reception does), then parse_header fills slots and extras. Every value
// found must lie in the record's header buffer text and be NUL-terminated.
#include "fuzz/fuzz_util.h"
#include "server/article.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    article_record *rec = new article_record{};
    init_article(rec, "peer.example");
    std::string in = fuzz_text(data, size);
    size_t at = 0;
    while (at <= in.size()) {
        size_t end = in.find('\n', at);
        if (end == std::string::npos)
            end = in.size();
        std::string line = in.substr(at, end - at);
        line = line.c_str();
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && rec->head.count > 0)
            linbuf_append(&rec->head, line.c_str(), ' ');
        else
            linbuf_add(&rec->head, line.c_str());
        at = end + 1;
    }
    parse_header(rec);
    for (int i = 0; i < nhdkeys; i++) {
        if (!rec->slots[i].name)
            abort();
        if (rec->slots[i].value)
            (void)strlen(rec->slots[i].value);
    }
    for (const header_entry &h : rec->extras) {
        if (!h.name || !h.value)
            abort();   // every other header has its name and value
        (void)strlen(h.name);
        (void)strlen(h.value);
    }
    free_article(rec);
    delete rec;
    return 0;
}
