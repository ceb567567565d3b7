// Fuzzes header parsing: the input's lines become the header lines of an
// article record (a line beginning with a blank is folded onto the one before,
// as reception does), then parse_header fills slots and extras. Every value
// found must be the unchanged rest of one header line after its colon and the
// blanks that follow it, and every other header's name that line's text
// before the colon.
#include "fuzz/fuzz_util.h"
#include "server/article.h"
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    article_record *rec = new article_record{"peer.example"};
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
    // The lines as they were: parse_header cuts each at its colon in place.
    std::vector<std::string> before;
    for (uint32_t i = 0; i < rec->head.count; i++)
        before.push_back(linbuf_line(&rec->head, i));
    // The line that p points into, past its colon; -1 for none.
    auto line_of = [&](const char *p) {
        for (uint32_t i = 0; i < rec->head.count; i++) {
            const char *line = linbuf_line(&rec->head, i);
            size_t colon = before[i].find(':');
            if (colon != std::string::npos && p > line + colon && p <= line + before[i].size())
                return (int)i;
        }
        return -1;
    };
    auto check_value = [&](const char *value) {
        int i = line_of(value);
        if (i < 0)
            abort();
        size_t at = value - linbuf_line(&rec->head, i);
        size_t colon = before[i].find(':');
        if (before[i].compare(at, std::string::npos, value) != 0 || *value == ' ' ||
            *value == '\t' || before[i].find_first_not_of(" \t", colon + 1) != at)
            abort();
        return i;
    };
    parse_header(rec);
    for (int i = 0; i < nhdkeys; i++) {
        if (!rec->slots[i].name)
            abort();
        if (rec->slots[i].value)
            check_value(rec->slots[i].value);
    }
    for (const header_entry &h : rec->extras) {
        if (!h.name || !h.value)
            abort();   // every other header has its name and value
        int i = check_value(h.value);
        if (h.name != linbuf_line(&rec->head, i) ||
            before[i].compare(0, before[i].find(':'), h.name) != 0)
            abort();
    }
    delete rec;
    return 0;
}
