// Overview format and line building: the format (standard seven fields or the
// overview format file), the builder of a line from an article's header and
// counts, the cutter of one field, and the lines of a group's ".overview"
// file. The format is written at start-up only and read without a lock.
#include "newsdb/overfmt.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "newsdb/spool.h"
#include "support/lines.h"
#include "support/platform.h"
#include "support/textfile.h"

static const char *const standard_items[] = {
    "Subject", "From", "Date", "Message-ID", "References", "Bytes", "Lines",
};

static std::vector<overview_item> format = {
    {"Subject", false}, {"From", false}, {"Date", false}, {"Message-ID", false},
    {"References", false}, {"Bytes", false}, {"Lines", false},
};
static char missing_text[OVERDUMMY_SIZE] = "";
static size_t missing_len = 0;   // strlen(missing_text)
static char empty_text[OVERDUMMY_SIZE] = "(none)";
static int fmt_trace = 0;
// overview_index of OVER_BYTES and OVER_LINES in the format, found again
// whenever the format changes.
static int bytes_item = 6, lines_item = 7;

// memcmp(a, b, n) == 0 for a name: eight bytes or four at a time, the last
// ones overlapping those before.
static inline bool same_bytes(const char *a, const char *b, size_t n)
{
    if (n >= 8) {
        uint64_t x, y;
        for (size_t i = 0; i + 8 < n; i += 8) {
            memcpy(&x, a + i, 8);
            memcpy(&y, b + i, 8);
            if (x != y)
                return false;
        }
        memcpy(&x, a + n - 8, 8);
        memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    if (n >= 4) {
        uint32_t x, y, u, v;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        memcpy(&u, a + n - 4, 4);
        memcpy(&v, b + n - 4, 4);
        return x == y && u == v;
    }
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

// strncasecmp(a, b, n) == 0 for texts of n bytes without a NUL, in the C
// locale the server runs in, for names that differ in their bytes.
static bool same_letters(const char *a, const char *b, size_t n)
{
    // Bytes that differ are the same letter only when they differ in the
    // case bit alone and are letters.
    for (size_t i = 0; i < n; i++) {
        unsigned x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x != y && ((x ^ y) != 0x20u || (x | 0x20u) - 'a' > (unsigned)('z' - 'a')))
            return false;
    }
    return true;
}

// strncasecmp(a, b, n) == 0, as above; names mostly come in the format's
// spelling.
static inline bool same_name(const char *a, const char *b, size_t n)
{
    return same_bytes(a, b, n) || same_letters(a, b, n);
}

// Names equal without regard to case have the same length and first bytes
// equal but for the case bit. An item's key is made of the low three bits
// of its name's length and the low five of its first byte (0 for an empty
// name), and name_items[key] has bit i set for each item i+1 of the first
// 64 whose name has that key: a header name is compared only with those.
// A format of more items is searched item by item. Made again whenever the
// format changes.
constexpr size_t NAME_KEYS = 256;
constexpr size_t KEYED_ITEMS = 64;
static uint64_t name_items[NAME_KEYS];

static unsigned name_key(const char *name, size_t len)
{
    return (unsigned)(len & 7) << 5 | (len > 0 ? (unsigned char)name[0] & 31u : 0);
}

// item_named of a format of more items than the keys cover.
static int item_searched(const char *name, size_t len)
{
    unsigned first = len > 0 ? (unsigned char)name[0] | 0x20u : 0;
    for (size_t i = 0; i < format.size(); i++) {
        const std::string &item = format[i].name;
        if (item.size() == len && (len == 0 || ((unsigned char)item[0] | 0x20u) == first) &&
            same_name(item.data(), name, len))
            return (int)i + 1;
    }
    return 0;
}

// The 1-based position of the first item named name (len bytes, no NUL in
// them) without regard to case, 0 when none.
static inline int item_named(const char *name, size_t len)
{
    if (format.size() > KEYED_ITEMS)
        return item_searched(name, len);
    // The bits come lowest first: the first item of that name is found.
    for (uint64_t m = name_items[name_key(name, len)]; m; m &= m - 1) {
        int i = __builtin_ctzll(m);
        const std::string &item = format[(size_t)i].name;
        if (item.size() == len && same_name(item.data(), name, len))
            return i + 1;
    }
    return 0;
}

// Finds what the format's items give once the format changes.
static void find_counted_items()
{
    memset(name_items, 0, sizeof name_items);
    for (size_t i = 0; i < format.size() && i < KEYED_ITEMS; i++)
        name_items[name_key(format[i].name.data(), format[i].name.size())] |= uint64_t(1) << i;
    bytes_item = item_named(OVER_BYTES, strlen(OVER_BYTES));
    lines_item = item_named(OVER_LINES, strlen(OVER_LINES));
}
// The standard format's keys, for lines built before any format is loaded.
static const bool keys_made = (find_counted_items(), true);

static void copy_bounded(char *dest, size_t size, const char *src)
{
    snprintf(dest, size, "%s", src ? src : "");
}

static void use_standard()
{
    format.clear();
    for (const char *name : standard_items)
        format.push_back({name, false});
    find_counted_items();
}

int init_overviewfmt(const char *fmtfile, const char *missing, const char *empty)
{
    if (fmt_trace) {
        if (fmtfile && *fmtfile)
            ksyslog(LOG_DEBUG, "Overview format in %s", fmtfile);
        else
            ksyslog(LOG_DEBUG, "Default overview format");
        ksyslog(LOG_DEBUG, "Overview dummies: '%s' '%s'", missing ? missing : "",
                empty ? empty : "");
    }
    copy_bounded(missing_text, sizeof missing_text, missing);
    missing_len = strlen(missing_text);
    copy_bounded(empty_text, sizeof empty_text, empty);
    return load_overviewfmt(fmtfile);
}

std::string new_site_overviewfmt()
{
    std::string text;
    for (const char *name : standard_items)
        text += std::string(name) + ":\n";
    return text + "Xref:full\n";
}

int load_overviewfmt(const char *fmtfile)
{
    string_list lines = nullptr;
    // A format file that does not exist is the normal case: no error line.
    int n = fmtfile && *fmtfile && access(fmtfile, F_OK) == 0 ? load_textfile(fmtfile, &lines) : 0;
    if (n <= 0) {
        if (fmt_trace)
            ksyslog(LOG_DEBUG, "Using standard overview");
        use_standard();
        return 0;
    }
    format.clear();
    for (int i = 0; i < n; i++) {
        const char *line = lines[i];
        const char *colon = strchr(line, ':');
        if (!colon)
            format.push_back({line, false});
        else
            format.push_back({std::string(line, colon - line), strcasecmp(colon + 1, "full") == 0});
    }
    free_textfile(lines);
    find_counted_items();
    if (fmt_trace)
        ksyslog(LOG_DEBUG, "Loaded %d items from %s", n, fmtfile);
    return 0;
}

int overview_index(const char *name)
{
    return item_named(name, strlen(name));
}

int overview_items()
{
    return (int)format.size();
}

const overview_item *overview_item_at(int n)
{
    return n >= 1 && n <= (int)format.size() ? &format[n - 1] : nullptr;
}

// Appends text to the line being built, cutting it at the line's end.
static void put_text(char *buf, size_t &used, const char *text, size_t len)
{
    size_t room = OVERLINE_BUILT_MAX - used;
    if (len > room)
        len = room;
    memcpy(buf + used, text, len);
    used += len;
}

void article_tally::add(const char *p, size_t n)
{
    const char *end = p + n;
    while (p < end && !in_body) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *stop = nl ? nl : end;
        if (stop > p)
            add_bytes(p, (size_t)(stop - p));
        if (!nl)
            return;
        end_line();
        p = nl + 1;
    }
    if (p == end)
        return;
    // In the body a line only counts, its bytes taken all at once: its line
    // feed and a CR before it (the byte before p is one when cr is set).
    raw += (long long)(end - p);
    long long lines = 0, after_cr = 0;
    bool before = cr;
    for (const char *nl; (nl = (const char *)memchr(p, '\n', (size_t)(end - p))); p = nl + 1) {
        after_cr += nl > p ? nl[-1] == '\r' : before;
        before = false;
        lines++;
    }
    lf += lines;
    body_lf += lines;
    crlf += after_cr;
    if (lines > 0) {
        open = 0;
        cr = false;
    }
    if (p < end) {
        if (open == 0)
            first_cr = *p == '\r';
        open += (size_t)(end - p);
        cr = end[-1] == '\r';
    }
}

article_counts article_tally::counts() const
{
    article_counts c;
    // Each line loses the CR before its LF and is sent with CR LF; an
    // unfinished last line too. A text without an empty line gets one
    // between header and (empty) body.
    c.bytes = raw - crlf + lf + (open ? 2 : 0) + (in_body ? 0 : 2);
    c.body_lines = (long)(body_lf + (in_body && open ? 1 : 0));
    return c;
}

// Tallies the rest of an open file into t.
static void tally_file(FILE *art, article_tally &t)
{
    char block[8192];
    size_t n;
    while ((n = fread(block, 1, sizeof block, art)) > 0)
        t.add(block, n);
}

article_counts count_article(FILE *art)
{
    article_tally t;
    tally_file(art, t);
    return t.counts();
}

// Length of value cut to at most max bytes, never inside a UTF-8 character.
static size_t cut_length(const std::string &value, size_t max)
{
    if (value.size() <= max)
        return value.size();
    size_t n = max;
    while (n > 0 && ((unsigned char)value[n] & 0xc0) == 0x80)
        n--;
    return n;
}

// The most bytes each value may keep so that all fit in room, the found
// values holding more (total): every value no longer than its fair share
// stays whole, the longer ones share the rest alike.
static size_t value_cap(const std::vector<std::string> &values, const std::vector<char> &found,
                        size_t room)
{
    std::vector<size_t> lens;
    for (size_t i = 0; i < values.size(); i++)
        if (found[i])
            lens.push_back(values[i].size());
    std::sort(lens.begin(), lens.end());
    for (size_t i = 0; i < lens.size(); i++) {
        size_t share = room / (lens.size() - i);
        if (lens[i] > share)
            return share;
        room -= lens[i];
    }
    return room;
}

// Builds the line into buf from header lines that next(&line, &ended)
// gives whole, one at a time (the article as stored), and rest(tally), which
// counts what follows the header, with more added (the counts of a body
// given apart); article false: no article, whose counted fields are missing
// like the others. A value is read to the end of its line, however long, and
// a folded one with its continuation lines; a line without a colon is passed
// over, and the empty line ends the header. When the values do not fit the
// line together, the longest are cut alike so that every field keeps what it
// can. nul_free: no line holds a NUL, so none needs to be looked for.
template <class Next, class Rest>
static void build_overline(Next next, Rest rest, const article_counts *more, bool article,
                           bool nul_free, char *buf)
{
    // A NUL ends every text of a line.
    auto text_len = [nul_free](const char *p, size_t n) { return nul_free ? n : strnlen(p, n); };
    // Kept per thread, so that the values' storage is reused from line to line.
    thread_local std::vector<std::string> values;
    thread_local std::vector<char> found;
    values.resize(format.size());
    found.assign(format.size(), 0);
    const char *line;
    bool ended;
    long len;
    long long head_bytes = 0;
    bool head_ended = false;
    int folding = -1;         // the item whose value the last header line gave
    while ((len = next(&line, &ended)) >= 0) {
        head_bytes += len + 2;
        if (len == 0) {
            head_ended = true;
            break;
        }
        if (ended && (line[0] == ' ' || line[0] == '\t')) {
            // A folded header goes on: its lines are joined, each TAB made
            // a blank so that the field stays one field (a value that
            // begins on the next line begins after its blanks).
            if (folding >= 0) {
                std::string &v = values[(size_t)folding];
                size_t at = v.size(), from = 0;
                while (at == 0 && from < (size_t)len && (line[from] == ' ' || line[from] == '\t'))
                    from++;
                v.append(line + from, text_len(line + from, (size_t)len - from));
                std::replace(v.begin() + (long)at, v.end(), '\t', ' ');
            }
            continue;
        }
        folding = -1;
        const char *colon = ended ? (const char *)memchr(line, ':', (size_t)len) : nullptr;
        if (!colon)
            continue;
        // The name ends at its colon, or at a NUL before it.
        int idx = item_named(line, text_len(line, (size_t)(colon - line)));
        if (idx > 0 && !found[idx - 1]) {
            const char *v = colon + 1, *end = line + len;
            while (v < end && (*v == ' ' || *v == '\t'))
                v++;
            // A NUL ends the value, as it ends every text of the line.
            values[idx - 1].assign(v, text_len(v, (size_t)(end - v)));
            found[idx - 1] = 1;
            folding = idx - 1;
        }
    }
    article_counts counts;
    if (head_ended) {
        article_tally body(true);
        rest(body);
        counts = body.counts();
        if (more) {
            counts.bytes += more->bytes;
            counts.body_lines += more->body_lines;
        }
    }
    // Without an empty line the sender puts one between header and body.
    counts.bytes += head_bytes + (head_ended ? 0 : 2);
    if (int b = bytes_item; b > 0 && article) {
        values[b - 1] = std::to_string(counts.bytes);
        found[b - 1] = 1;
    }
    if (int l = lines_item; l > 0 && article && (!found[l - 1] || values[l - 1].empty())) {
        values[l - 1] = std::to_string(counts.body_lines);
        found[l - 1] = 1;
    }
    size_t fixed = format.empty() ? 0 : format.size() - 1;   // the TABs
    size_t total = 0;                                         // the values found
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i].full)
            fixed += format[i].name.size() + 2;   // "Name: "
        if (!found[i])
            fixed += missing_len;
        else
            total += values[i].size();
    }
    size_t room = fixed < (size_t)OVERLINE_BUILT_MAX ? (size_t)OVERLINE_BUILT_MAX - fixed : 0;
    size_t cap = total <= room ? SIZE_MAX : value_cap(values, found, room);
    size_t used = 0;
    for (size_t i = 0; i < format.size(); i++) {
        if (i > 0 && used < (size_t)OVERLINE_BUILT_MAX)
            buf[used++] = '\t';
        // A full field is "Name: value", as readers parse it (one blank
        // after the colon); the field cutter skips the blanks either way.
        if (format[i].full) {
            put_text(buf, used, format[i].name.data(), format[i].name.size());
            put_text(buf, used, ": ", 2);
        }
        if (found[i])
            put_text(buf, used, values[i].data(), cut_length(values[i], cap));
        else
            put_text(buf, used, missing_text, missing_len);
    }
    buf[used] = '\0';
    for (std::string &v : values)
        if (v.capacity() > OVERLINE_SIZE)
            std::string().swap(v);   // a long header's room goes back
}

char *make_overline(const char *group, long number, char *buf)
{
    FILE *art = nullptr;
    spool_ref ref{group, number};
    std::string path;
    if (spool_path(ref, &path)) {
        if (fmt_trace)
            ksyslog(LOG_DEBUG, "Overview from %s", path.c_str());
        art = spool_open(ref);
    }
    thread_local whole_line text;
    if (art) {
        build_overline(
            [art](const char **line, bool *ended) {
                long n = read_wholeline(art, &text, ended);
                *line = text.text;
                return n;
            },
            [art](article_tally &t) { tally_file(art, t); }, nullptr, true, false, buf);
        fclose(art);
    } else {
        build_overline([](const char **, bool *) { return -1L; }, [](article_tally &) {}, nullptr,
                       false, true, buf);
    }
    text.shrink(OVERLINE_SIZE);
    return buf;
}

char *make_overline_text(const char *text, size_t len, char *buf, const article_counts *body)
{
    const char *p = text, *end = text + len;
    // Each line as read_wholeline gives it from a file holding the same bytes.
    auto next_line = [&p, end](const char **line, bool *ended) {
        size_t len;
        return next_textline(&p, end, line, &len, ended) ? (long)len : -1L;
    };
    // A header given apart from its body is short: one look for a NUL in it
    // spares one for each name and value.
    bool nul_free = body && !memchr(text, '\0', len);
    build_overline(next_line,
                   [&p, end](article_tally &t) { t.add(p, (size_t)(end - p)); }, body, true,
                   nul_free, buf);
    return buf;
}

int overline_counted(const char *line)
{
    int b = bytes_item;
    if (b == 0)
        return 1;
    const char *p = line;
    for (int i = 1; i < b && p; i++) {
        p = strchr(p, '\t');
        if (p)
            p++;
    }
    if (!p)
        return 0;
    size_t len = strcspn(p, "\t");
    if (format[b - 1].full) {
        const char *colon = (const char *)memchr(p, ':', len);
        if (colon) {
            len -= (size_t)(colon + 1 - p);
            p = colon + 1;
            while (len > 0 && *p == ' ') {
                p++;
                len--;
            }
        }
    }
    if (len == 0)
        return 0;
    for (size_t i = 0; i < len; i++)
        if (p[i] < '0' || p[i] > '9')
            return 0;
    return 1;
}

std::string_view overitem_view(const char *line, size_t len, int n)
{
    if (n < 1 || n > (int)format.size())
        return std::string_view(line, len);
    const char *p = line, *end = line + len;
    for (int i = 1; i < n && p; i++) {
        p = (const char *)memchr(p, '\t', (size_t)(end - p));
        if (p)
            p++;
    }
    size_t flen = 0;
    if (p) {
        const char *tab = (const char *)memchr(p, '\t', (size_t)(end - p));
        flen = (size_t)((tab ? tab : end) - p);
        if (format[n - 1].full) {
            const char *colon = (const char *)memchr(p, ':', flen);
            if (colon) {
                const char *v = colon + 1;
                while (v < p + flen && *v == ' ')
                    v++;
                flen -= (size_t)(v - p);
                p = v;
            }
        }
    }
    if (flen == 0)
        return std::string_view(empty_text);
    return std::string_view(p, flen);
}

void extract_overitem(char *line, int n)
{
    std::string_view field = overitem_view(line, strlen(line), n);
    if (field.data() == line && field.size() == strlen(line))
        return;
    memmove(line, field.data(), field.size());
    line[field.size()] = '\0';
}

void debug_overviewfmt(int on)
{
    fmt_trace = on;
}

// --- Lines of a group's ".overview" -------------------------------------------------

void overview_file_lines(const char *path, const overview_line_fn &take)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<char> buf(1 << 20);
    uint64_t base = 0;     // file offset of buf[0]
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += (size_t)n;
        size_t start = 0;
        for (;;) {
            char *nl = (char *)memchr(buf.data() + start, '\n', have - start);
            if (!nl)
                break;
            size_t len = (size_t)(nl - buf.data()) - start;
            const char *line = buf.data() + start;
            int32_t v = 0;
            if (overview_line_number(line, len, &v) > 0)
                take(v, base + start, line, len);
            start += len + 1;
        }
        if (start == 0 && have == buf.size())
            buf.resize(buf.size() * 2);   // a line longer than the buffer
        memmove(buf.data(), buf.data() + start, have - start);
        base += start;
        have -= start;
    }
    close(fd);
}
