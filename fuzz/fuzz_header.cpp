// Fuzzes header parsing: the input's lines become the header lines of an
// article record (a line beginning with a blank is folded onto the one before
// after a line feed, as reception does), then parse_header fills fields,
// slots and extras. The received lines must stay as they were; every field's
// name and value must be its line unfolded (each line feed and the blanks
// after it one blank), cut at the first colon, the value past the blanks
// after it; every slot and every other header must hold a field's value.
#include "fuzz/fuzz_util.h"
#include "server/article.h"
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

static std::string unfolded(const std::string &line)
{
    std::string out;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] != '\n') {
            out += line[i];
            continue;
        }
        out += ' ';
        while (i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t'))
            i++;
    }
    return out;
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
            linbuf_append(&rec->head, line.c_str(), '\n');
        else
            linbuf_add(&rec->head, line.c_str());
        at = end + 1;
    }
    std::vector<std::string> before;
    for (uint32_t i = 0; i < rec->head.count; i++)
        before.push_back(linbuf_line(&rec->head, i));
    int parsed = parse_header(rec);
    for (uint32_t i = 0; i < rec->head.count; i++)
        if (before[i] != linbuf_line(&rec->head, i))
            abort();   // the received lines stay as they came
    if (parsed && rec->fields.size() != rec->head.count)
        abort();
    size_t extra = 0;
    for (size_t i = 0; i < rec->fields.size(); i++) {
        const header_field &f = rec->fields[i];
        if (f.text != linbuf_line(&rec->head, (uint32_t)i))
            abort();
        std::string line = unfolded(before[i]);
        size_t colon = line.find(':');
        if ((colon == std::string::npos) != !f.name || (!f.name && (f.value || f.slot >= 0)))
            abort();
        if (!f.name)
            continue;
        size_t at = line.find_first_not_of(" \t", colon + 1);
        std::string value = at == std::string::npos ? "" : line.substr(at);
        if (line.compare(0, colon, f.name) != 0 || (f.value ? value != f.value : !value.empty()))
            abort();
        const header_key *key = find_hdkey(f.name);
        if ((key ? key->slot : -1) != f.slot)
            abort();
        if (f.slot < 0 && f.value) {
            if (extra >= rec->extras.size() || rec->extras[extra].name != f.name ||
                rec->extras[extra].value != f.value)
                abort();   // the other headers in order, each a field's
            extra++;
        }
    }
    if (parsed && extra != rec->extras.size())
        abort();
    for (int i = 0; i < nhdkeys; i++) {
        if (!rec->slots[i].name)
            abort();
        bool found = !rec->slots[i].value;
        for (const header_field &f : rec->fields)
            found = found || (f.slot == i && f.value == rec->slots[i].value);
        if (!found)
            abort();
    }
    delete rec;
    return 0;
}
