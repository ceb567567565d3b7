// Article spool access: opening stored articles by group and number or by
// message-id (the files themselves through the spool module), or reading a
// usual one whole into memory, reading header values and sending articles to
// readers; the passes over a header and the sender read lines alike from a
// stream or from memory. Every call works on its own stream and its thread's
// read buffers; the calls by message-id take the history lock, and the set of
// wrong copies already logged has a lock of its own.
#include "newsdb/artspool.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SPEW_WIDE 1
#endif

#include "newsdb/history.h"
#include "newsdb/spool.h"
#include "support/lines.h"
#include "support/platform.h"
#include "support/sostream.h"
#include "support/test_hooks.h"

// Copies the message-id of a "Message-ID:" line from its "<" (before end)
// into msgid, up to its ">", a NUL or the line's end, as much as fits, each
// blank or TAB made "_", and closes it with ">".
static void copy_msgid(const char *lt, const char *end, char *msgid)
{
    const char *p = lt + 1;
    size_t n = std::min((size_t)(end - p), (size_t)MSGID_BUFSIZE - 3);
    if (const char *gt = (const char *)memchr(p, '>', n))
        n = (size_t)(gt - p);
    if (const char *nul = (const char *)memchr(p, '\0', n))
        n = (size_t)(nul - p);
    msgid[0] = '<';
    memcpy(msgid + 1, p, n);
    char *copy_end = msgid + 1 + n;
    for (char blank : {' ', '\t'})
        for (char *q = msgid + 1; (q = (char *)memchr(q, blank, (size_t)(copy_end - q))); q++)
            *q = '_';
    msgid[n + 1] = '>';
    msgid[n + 2] = '\0';
}

// --- One pass over a header -------------------------------------------------------

thread_local whole_line header_line;
constexpr size_t HEADER_LINE_KEPT = 65536;   // a thread keeps its header line buffer up to this

// Stored lines as the passes below read them: from a stream, or from an
// article's bytes read whole into memory; each line whole, however long, in
// a growing buffer of the thread.
namespace {
struct stream_lines {
    FILE *f;
    long next(whole_line *line) { return read_wholeline(f, line); }
    // Takes the next character when a continuation line begins there.
    bool take_fold()
    {
        int ch = getc(f);
        if (ch == ' ' || ch == '\t')
            return true;
        if (ch != EOF)
            ungetc(ch, f);
        return false;
    }
    // A stream's fields are each read.
    void pass_fields_but(const char *, const char *) {}
};

// Whether a header line (len bytes) begins a field of that name: its name
// and colon (without regard to case), as its field, however folded, must.
bool names_field(const char *line, size_t len, const char *name)
{
    size_t n = strlen(name);
    return len > n && line[n] == ':' && strncasecmp(line, name, n) == 0;
}

struct text_lines {
    const char *pos, *end;
    long next(whole_line *line) { return read_textline(&pos, end, line); }
    bool take_fold()
    {
        if (pos < end && (*pos == ' ' || *pos == '\t')) {
            pos++;
            return true;
        }
        return false;
    }
    // Passes over the fields that name neither a nor b (each may be
    // nullptr) where they lie, with their continuation lines, up to one that
    // may, the empty line or the end: read_field reads from there.
    void pass_fields_but(const char *a, const char *b)
    {
        const char *line;
        size_t len;
        for (const char *at = pos; next_textline(&at, end, &line, &len) && len > 0; at = pos) {
            if ((a && names_field(line, len, a)) || (b && names_field(line, len, b)))
                return;
            pos = at;
            while (take_fold())
                next_textline(&pos, end, &line, &len);
        }
    }
};
}

// How read_field joins a folded header's continuation lines to its first.
enum class fold_join {
    one_blank,   // each after one blank, its own leading blanks passed over
    as_field,    // as it stands, only its line break gone, its TABs made blanks
};

// The next header field from src into *field: its line whole however long,
// and its continuation lines joined as join says, src left after it. false
// at the empty line (read) or the end of the text.
template <class Lines>
static bool read_field(Lines &src, std::string *field, fold_join join = fold_join::one_blank)
{
    long n = src.next(&header_line);
    if (n <= 0)
        return false;
    field->assign(header_line.text, (size_t)n);
    while (src.take_fold()) {
        n = src.next(&header_line);
        size_t len = (size_t)std::max(n, 0L), from = 0;
        if (join == fold_join::as_field) {
            size_t at = field->size();
            field->push_back(' ');   // the blank or TAB the look-ahead took
            field->append(header_line.text, len);
            std::replace(field->begin() + (long)at, field->end(), '\t', ' ');
            continue;
        }
        while (from < len && (header_line.text[from] == ' ' || header_line.text[from] == '\t'))
            from++;
        field->push_back(' ');
        field->append(header_line.text + from, len - from);
    }
    return true;
}

static bool read_field(FILE *art, std::string *field, fold_join join = fold_join::one_blank)
{
    stream_lines src{art};
    return read_field(src, field, join);
}

// The value of field when its name is name (without regard to case): the
// text after the colon and the blanks after it; nullptr when it is another.
static const char *field_value(const std::string &field, const char *name)
{
    size_t len = strlen(name);
    if (field.size() <= len || field[len] != ':' || strncasecmp(field.data(), name, len) != 0)
        return nullptr;
    const char *v = field.data() + len + 1;
    while (*v == ' ' || *v == '\t')
        v++;
    return v;
}

// The first "<" from from up to end, the end of a stored line, as a search
// of the line ended by a NUL finds it: none after a NUL in the line.
static const char *find_lt(const char *from, const char *end)
{
    const char *lt = (const char *)memchr(from, '<', (size_t)(end - from));
    return lt && !memchr(from, '\0', (size_t)(lt - from)) ? lt : nullptr;
}

// One header line (len bytes, its line end not counted) of the pass that
// looks for the message-id: true when it gave msgid. A Message-ID line
// without a "<" goes on, folded, on the continuation lines that follow it
// (*in_msgid).
static bool line_msgid(const char *line, size_t len, bool *in_msgid, char *msgid)
{
    const char *lt = nullptr;
    if (line[0] == ' ' || line[0] == '\t') {
        if (*in_msgid)
            lt = find_lt(line, line + len);
    } else {
        *in_msgid = line[0] == 'M' && len >= 11 && strncasecmp(line, "Message-ID:", 11) == 0;
        if (*in_msgid)
            lt = find_lt(line + 11, line + len);
    }
    if (!lt)
        return false;
    copy_msgid(lt, line + len, msgid);
    return true;
}

// The message-id of the header read from art into msgid ("<missing>" when
// none), each header line read whole.
static void stream_msgid(FILE *art, char *msgid)
{
    strcpy(msgid, "<missing>");
    bool in_msgid = false;
    long len;
    while ((len = read_wholeline(art, &header_line)) > 0)
        if (line_msgid(header_line.text, (size_t)len, &in_msgid, msgid))
            break;
    header_line.shrink(HEADER_LINE_KEPT);
}

// The same for a header in memory, its lines looked at where they lie.
static void text_msgid(const char *pos, const char *end, char *msgid)
{
    strcpy(msgid, "<missing>");
    bool in_msgid = false;
    const char *line;
    size_t len;
    while (next_textline(&pos, end, &line, &len) && len > 0) {
        // Most lines neither continue a field nor begin with the M of
        // Message-ID: such a line only ends a Message-ID field before it.
        if (line[0] != 'M' && line[0] != ' ' && line[0] != '\t') {
            in_msgid = false;
            continue;
        }
        if (line_msgid(line, len, &in_msgid, msgid))
            break;
    }
}

FILE *openartbynum(const char *group, long number, char *msgid)
{
    FILE *f = spool_open(spool_ref{group, number});
    if (!f)
        return nullptr;
    stream_msgid(f, msgid);
    rewind(f);
    return f;
}

int readartbynum(const char *group, long number, char *msgid, stored_text *text)
{
    int rc = spool_fetch(spool_ref{group, number}, &text->data, &text->len, true);
    if (rc == 1)
        text_msgid(text->data, text->data + text->len, msgid);
    return rc;
}

template <class Lines> static void scan_ids(Lines &src, bool want_groups, article_ids *ids)
{
    ids->msgid.clear();
    ids->groups.clear();
    ids->has_groups = false;
    thread_local std::string field;
    bool have_id = false;
    while (!have_id || (want_groups && !ids->has_groups)) {
        src.pass_fields_but(have_id ? nullptr : "Message-ID",
                            want_groups && !ids->has_groups ? "Newsgroups" : nullptr);
        if (!read_field(src, &field))
            break;
        const char *v;
        if (!have_id && (v = field_value(field, "Message-ID")) && (v = strchr(v, '<'))) {
            size_t end = strcspn(v, ">");
            ids->msgid.assign(v, v[end] ? end + 1 : end);
            have_id = true;
        } else if (want_groups && !ids->has_groups && (v = field_value(field, "Newsgroups"))) {
            ids->groups.assign(v, field.data() + field.size() - v);
            ids->has_groups = true;
        }
    }
    if (field.capacity() > HEADER_LINE_KEPT)
        std::string().swap(field);
    header_line.shrink(HEADER_LINE_KEPT);
}

void scan_article_ids(FILE *art, bool want_groups, article_ids *ids)
{
    long start = ftell(art);
    stream_lines src{art};
    scan_ids(src, want_groups, ids);
    fseek(art, start < 0 ? 0 : start, SEEK_SET);
}

// Logs that the file at path holds the article found where want was asked
// for, once for each path (until many were logged).
static void log_wrong_article(const std::string &path, const std::string &found, const char *want)
{
    static std::mutex lock;
    static std::unordered_set<std::string> logged;
    constexpr size_t LOGGED_MOST = 4096;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (logged.size() >= LOGGED_MOST)
            logged.clear();
        if (!logged.insert(path).second)
            return;
    }
    ksyslog(LOG_ERR, "%s holds %s, not %s: not served as it", path.c_str(),
            found.empty() ? "no Message-ID" : found.c_str(), want);
}

// Whether the ids found in the file of ref are those of msgid; a mismatch
// is logged for that file.
static bool ids_are(const article_ids *ids, const spool_ref &ref, const char *msgid)
{
    if (ids->msgid == msgid)
        return true;
    std::string path;
    spool_path(ref, &path);
    log_wrong_article(path, ids->msgid, msgid);
    return false;
}

// Whether the article open in art (at its start) is msgid, in one pass that
// also fills ids; a mismatch is logged for the file of ref.
static bool is_article(FILE *art, const spool_ref &ref, const char *msgid, bool want_groups,
                       article_ids *ids)
{
    scan_article_ids(art, want_groups, ids);
    return ids_are(ids, ref, msgid);
}

FILE *openartbyid(const char *msgid, article_ids *ids)
{
    spool_ref first;
    if (history_first_ref(msgid, &first) != 1)
        return nullptr;
    FILE *f = spool_open(first);
    thread_local article_ids own;
    if (f && !is_article(f, first, msgid, ids != nullptr, ids ? ids : &own)) {
        fclose(f);
        return nullptr;
    }
    return f;
}

int readartbyid(const char *msgid, article_ids *ids, stored_text *text)
{
    spool_ref first;
    if (history_first_ref(msgid, &first) != 1)
        return -1;
    int rc = spool_fetch(first, &text->data, &text->len);
    if (rc != 1)
        return rc;
    thread_local article_ids own;
    text_lines src{text->data, text->data + text->len};
    scan_ids(src, ids != nullptr, ids ? ids : &own);
    return ids_are(ids ? ids : &own, first, msgid) ? 1 : -1;
}

int artfile_is(const spool_ref &ref, const char *msgid)
{
    FILE *f = spool_open_stored(ref);
    if (!f)
        return -1;
    article_ids ids;
    bool same = is_article(f, ref, msgid, false, &ids);
    fclose(f);
    return same ? 1 : 0;
}

static int find_header(FILE *art, const char *name, std::string *value, fold_join join)
{
    thread_local std::string field;
    int rc = -1;
    while (read_field(art, &field, join)) {
        if (const char *v = field_value(field, name)) {
            value->assign(v, field.data() + field.size() - v);
            rc = 0;
            break;
        }
    }
    if (field.capacity() > HEADER_LINE_KEPT)
        std::string().swap(field);
    header_line.shrink(HEADER_LINE_KEPT);
    return rc;
}

int get_headeritem(FILE *art, const char *name, std::string *value)
{
    return find_header(art, name, value, fold_join::one_blank);
}

int get_headerfield(FILE *art, const char *name, std::string *value)
{
    return find_header(art, name, value, fold_join::as_field);
}

// Output of spew_artfile and spew_arttext: each stored line is copied into a
// block that goes to the socket when full and at the end, so an article
// costs a few calls of the socket layer; a line longer than the block goes
// to the socket straight. A line the filter changes is first read whole
// into this thread's line buffer (so is every line of a stream); an article
// in memory sent as stored goes into the block from where its lines lie.
namespace {
constexpr size_t SPEW_BLOCK = 32768;
constexpr size_t LINE_KEPT = 65536;      // a thread keeps its line buffer up to this

thread_local whole_line spew_line;

struct spew_state {
    int sock;
    char *block;
    size_t used;
    bool failed;
};

// Lines read into the thread's line buffer, where the filter changes them.
template <class Lines> struct copied_lines {
    Lines &src;
    bool get(const char **line, size_t *len)
    {
        long n = src.next(&spew_line);
        if (n < 0)
            return false;
        *line = spew_line.text;
        *len = (size_t)n;
        return true;
    }
    // The line just got with the filter applied from offset from on (none
    // when from is negative; it works on NUL-ended text, so each run between
    // NULs separately).
    const char *filtered(const char *, size_t len, line_filter filter, int from)
    {
        char *line = spew_line.text;
        if (filter && from >= 0 && (size_t)from <= len) {
            for (char *p = line + from; p < line + len; p += strlen(p) + 1)
                filter(p);
        }
        return line;
    }
};

// Lines of text in memory where they lie, for a send without a filter.
struct lines_in_place {
    const char *pos, *end;
    bool get(const char **line, size_t *len) { return next_textline(&pos, end, line, len); }
    const char *filtered(const char *line, size_t, line_filter, int) { return line; }
};
}

// Sends the block at once, with what waits before it (the status line): an
// article that fits one block costs one send and no copy into the socket's
// buffer.
static bool spew_send(spew_state &s)
{
    if (s.used > 0 && !s.failed && SoStreamSendNow(s.sock, s.block, s.used) < 0)
        s.failed = true;
    s.used = 0;
    return !s.failed;
}

static void spew_put(spew_state &s, const char *text, size_t len)
{
    if (s.failed)
        return;
    if (s.used + len > SPEW_BLOCK) {
        if (!spew_send(s))
            return;
        if (len > SPEW_BLOCK) {
            if (SoStreamWrite(s.sock, text, len) < 0)
                s.failed = true;
            return;
        }
    }
    memcpy(s.block + s.used, text, len);
    s.used += len;
}

static void spew_text(spew_state &s, const char *text)
{
    spew_put(s, text, strlen(text));
}

// spew_line_out for a line that does not fit the room left in the block.
static bool spew_long_line(spew_state &s, const char *line, size_t len)
{
    if (line[0] == '.')
        spew_put(s, ".", 1);
    spew_put(s, line, len);
    spew_put(s, "\r\n", 2);
    return !s.failed;
}

// Sends one line: a leading dot doubled, CR LF at its end. false once a
// send failed. Inline: it runs for every line of every article.
static inline bool spew_line_out(spew_state &s, const char *line, size_t len)
{
    if (s.failed || len + 3 > SPEW_BLOCK - s.used)
        return spew_long_line(s, line, len);
    char *d = s.block + s.used;
    if (line[0] == '.')
        *d++ = '.';
    memcpy(d, line, len);
    d += len;
    d[0] = '\r';
    d[1] = '\n';
    s.used = (size_t)(d + 2 - s.block);
    return true;
}

// The thread's output block, made on first use; nullptr (logged) when it
// cannot be had.
static char *spew_block()
{
    thread_local std::unique_ptr<char[]> block;
    if (!block)
        block.reset(new (std::nothrow) char[SPEW_BLOCK]);
    if (!block)
        ksyslog(LOG_ERR, "Out of memory sending an article");
    return block.get();
}

template <class Src> static void spew_lines(int sock, Src &src, int kind, line_filter filter)
{
    if (kind == KIND_STAT || kind < KIND_ARTICLE || kind > KIND_STAT)
        return;
    spew_state s{sock, spew_block(), 0, false};
    if (!s.block)
        return;
    const char *line;
    size_t len;
    bool send_head = kind != KIND_BODY;
    bool subject = false;            // the line is of the Subject, folded or not
    while (src.get(&line, &len)) {
        if (len == 0)
            break;                   // the empty line ends the header
        if (!send_head)
            continue;
        bool folded = line[0] == ' ' || line[0] == '\t';
        if (!folded)
            subject = filter && strncasecmp(line, "Subject:", 8) == 0;
        int from = !subject ? -1 : folded ? 0 : 9;
        if (!spew_line_out(s, src.filtered(line, len, filter, from), len))
            goto done;
    }
    if (kind == KIND_HEAD) {
        spew_text(s, ".\r\n");
        spew_send(s);
        goto done;
    }
    if (kind == KIND_ARTICLE)
        spew_text(s, "\r\n");
    while (src.get(&line, &len)) {
        if (!spew_line_out(s, src.filtered(line, len, filter, 0), len))
            break;
    }
    if (s.failed)
        SoStreamPuts(sock, ".\r\n");
    else {
        spew_text(s, ".\r\n");
        spew_send(s);
    }
done:
    spew_line.shrink(LINE_KEPT);
}

void spew_artfile(int sock, FILE *art, int kind, line_filter filter)
{
    stream_lines lines{art};
    copied_lines<stream_lines> src{lines};
    spew_lines(sock, src, kind, filter);
}

// The copies of a line into the output block: each copy_to_lf copies the
// line from p (before end; limit as copy_by_pieces takes it) up to its line
// feed into *d, moved past what it put, and gives where the line feed is; nullptr (all up to end copied)
// when none comes. The wide ones go 32 bytes at a time while they are
// there, each piece searched for the line feed as it passes, so that a line
// of usual length costs a few steps rather than a search and a copy of its
// own; they may write up to 31 bytes past what they put. This one, for the
// rest of the text short of 32 bytes or where no wide one can be had,
// searches and copies the line whole.
static inline const char *copy_rest_to_lf(char **d, const char *p, const char *end)
{
    const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
    size_t k = (size_t)((nl ? nl : end) - p);
    memcpy(*d, p, k);
    *d += k;
    return nl;
}

// copy_to_lf by pieces of 32 bytes while they are there (a piece begins
// before limit, 31 bytes before the text's end, or the text is shorter):
// Piece::put copies one and gives the places of its line feeds as bits (0:
// none).
template <class Piece>
static inline __attribute__((always_inline)) const char *
copy_by_pieces(char **d, const char *p, const char *end, const char *limit)
{
    char *to = *d;
    for (; p < limit; p += 32, to += 32) {
        if (unsigned at = Piece::put(p, to)) {
            unsigned k = (unsigned)__builtin_ctz(at);
            *d = to + k;
            return p + k;
        }
    }
    *d = to;
    return copy_rest_to_lf(d, p, end);
}

namespace {
// A search and a copy of each line, where no wider copy can be had.
struct copy_plain {
    static inline const char *copy_to_lf(char **d, const char *p, const char *end, const char *)
    {
        return copy_rest_to_lf(d, p, end);
    }
};

#ifdef __SSE2__
// The copy in two halves of 16 bytes, looked at for a line feed with one
// mask, and only where there is one for its place.
struct copy_by_halves {
    static inline unsigned put(const char *from, char *to)
    {
        const __m128i lf = _mm_set1_epi8('\n');
        __m128i a = _mm_loadu_si128((const __m128i *)from);
        __m128i b = _mm_loadu_si128((const __m128i *)(from + 16));
        _mm_storeu_si128((__m128i *)to, a);
        _mm_storeu_si128((__m128i *)(to + 16), b);
        __m128i in_a = _mm_cmpeq_epi8(a, lf), in_b = _mm_cmpeq_epi8(b, lf);
        if (!_mm_movemask_epi8(_mm_or_si128(in_a, in_b)))
            return 0;
        return (unsigned)_mm_movemask_epi8(in_a) | (unsigned)_mm_movemask_epi8(in_b) << 16;
    }
    static inline const char *copy_to_lf(char **d, const char *p, const char *end,
                                         const char *limit)
    {
        return copy_by_pieces<copy_by_halves>(d, p, end, limit);
    }
};
#else
typedef copy_plain copy_by_halves;
#endif

#ifdef SPEW_WIDE
// The same in one piece of 32 bytes, where the processor has the instructions.
struct copy_whole {
    __attribute__((target("avx2"))) static inline unsigned put(const char *from, char *to)
    {
        __m256i a = _mm256_loadu_si256((const __m256i *)from);
        _mm256_storeu_si256((__m256i *)to, a);
        return (unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, _mm256_set1_epi8('\n')));
    }
    __attribute__((target("avx2"))) static inline const char *
    copy_to_lf(char **d, const char *p, const char *end, const char *limit)
    {
        return copy_by_pieces<copy_whole>(d, p, end, limit);
    }
};
#endif
}

// Puts the stored lines from *pos (before end) into d as they are sent: a
// leading dot doubled, CR LF at the end of each (a CR before its LF not
// kept twice); gives the end of what it put. With header, it stops after
// the empty line that ends the header, which it does not put. The caller
// has room for all of it and 32 bytes more (copy_to_lf).
template <class Copy, bool header>
static inline __attribute__((always_inline)) char *put_lines(char *d, const char **pos,
                                                             const char *end)
{
    const char *p = *pos;
    const char *limit = end - p >= 31 ? end - 31 : p;   // for copy_by_pieces
    while (p < end) {
        if (header && (p[0] == '\n' || (p[0] == '\r' && end - p > 1 && p[1] == '\n'))) {
            *pos = p + (p[0] == '\n' ? 1 : 2);
            return d;
        }
        const char *line = p;
        if (p[0] == '.')
            *d++ = '.';
        const char *nl = Copy::copy_to_lf(&d, p, end, limit);
        if (nl && nl > line && nl[-1] == '\r')
            d--;
        d[0] = '\r';
        d[1] = '\n';
        d += 2;
        p = nl ? nl + 1 : end;
    }
    *pos = end;
    return d;
}

static std::atomic<int> spew_copy{2};   // the widest copy set_spew_copy allows

void set_spew_copy(int widest) { spew_copy.store(widest, std::memory_order_relaxed); }

#ifdef SPEW_WIDE
template <bool header>
__attribute__((target("avx2"))) static char *put_lines_whole(char *d, const char **pos,
                                                             const char *end)
{
    return put_lines<copy_whole, header>(d, pos, end);
}

// Whether this processor copies in pieces of 32 bytes: looked at once.
static bool has_whole_copy()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// The header's lines (header) or the body's, put by the widest copy the
// processor has (and set_spew_copy allows).
template <bool header> static char *put_sent_lines(char *d, const char **pos, const char *end)
{
    int widest = spew_copy.load(std::memory_order_relaxed);
#ifdef SPEW_WIDE
    if (widest >= 2 && has_whole_copy())
        return put_lines_whole<header>(d, pos, end);
#endif
    if (widest >= 1)
        return put_lines<copy_by_halves, header>(d, pos, end);
    return put_lines<copy_plain, header>(d, pos, end);
}

// spew_arttext without a filter for an article whose whole response fits
// one block: each line at most doubles (a line feed becomes CR LF, a dot
// line gets its second dot) but for the last, which may gain three, and
// the empty line and the end line add five more. With that room (and the
// 32 bytes copy_to_lf may write past the end) the block never fills,
// so the lines go straight into it, with no check per line, and out in the
// one send spew_lines would make.
constexpr size_t AT_ONCE_MAX = (SPEW_BLOCK - 8 - 32) / 2;

static bool spew_text_at_once(int sock, const stored_text &text, int kind)
{
    if (text.len > AT_ONCE_MAX || kind < KIND_ARTICLE || kind > KIND_BODY)
        return false;
    char *block = spew_block();
    if (!block)
        return true;
    const char *pos = text.data, *end = text.data + text.len;
    char *d = block;
    if (kind == KIND_BODY) {
        // The header is passed over as put_sent_lines reads it, to its empty line.
        const char *line;
        size_t len;
        while (next_textline(&pos, end, &line, &len) && len > 0) {
        }
    } else {
        d = put_sent_lines<true>(d, &pos, end);
        if (kind == KIND_HEAD) {
            memcpy(d, ".\r\n", 3);
            SoStreamSendNow(sock, block, (size_t)(d + 3 - block));
            return true;
        }
        memcpy(d, "\r\n", 2);
        d += 2;
    }
    d = put_sent_lines<false>(d, &pos, end);
    memcpy(d, ".\r\n", 3);
    SoStreamSendNow(sock, block, (size_t)(d + 3 - block));
    return true;
}

void spew_arttext(int sock, const stored_text &text, int kind, line_filter filter)
{
    if (!filter && spew_text_at_once(sock, text, kind))
        return;
    if (!filter) {
        lines_in_place src{text.data, text.data + text.len};
        spew_lines(sock, src, kind, filter);
        return;
    }
    text_lines lines{text.data, text.data + text.len};
    copied_lines<text_lines> src{lines};
    spew_lines(sock, src, kind, filter);
}
