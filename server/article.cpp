// Article record: line buffers in chunks that never move, the header key table,
// the parsing of header lines into slots and extras (every other header,
// however many) from unfolded copies, and the article text written from a
// record: the header as received but for what the inspection changed. Each
// record belongs to one connection thread; the tables are constant. No locks.
#include "server/article.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <strings.h>

#include "newsdb/overfmt.h"
#include "newsdb/spool.h"
#include "support/platform.h"

struct linbuf_chunk {
    linbuf_chunk *prev;              // the chunk made before this one
    size_t size;                     // bytes of data
    size_t used;
    char *data() { return reinterpret_cast<char *>(this + 1); }
};

// Largest chunk made for many short lines: the geometric growth stops here,
// so the unused tail of the newest chunk stays small beside the article.
static constexpr size_t LINBUF_MAX_STEP = 8u << 20;

[[noreturn]] static void out_of_memory(size_t size)
{
    ksyslog(LOG_ERR, "Out of memory for %lu bytes of article lines", (unsigned long)size);
    throw std::bad_alloc();
}

static linbuf_chunk *new_chunk(size_t size)
{
    linbuf_chunk *c = (linbuf_chunk *)malloc(sizeof(linbuf_chunk) + size);
    if (!c)
        out_of_memory(size);
    c->prev = nullptr;
    c->size = size;
    c->used = 0;
    return c;
}

// Resizes the newest chunk (it may move; nothing links to it but the buffer).
static void resize_cur(linbuf *buf, size_t size)
{
    linbuf_chunk *c = buf->cur;
    linbuf_chunk *n = (linbuf_chunk *)realloc(c, sizeof(linbuf_chunk) + size);
    if (!n)
        out_of_memory(size);
    buf->text_size = buf->text_size - n->size + size;
    n->size = size;
    if (buf->first == c)
        buf->first = n;
    buf->cur = n;
}

// Room for len bytes at the end of the newest chunk, or in a new chunk that
// doubles the buffer (between the growth step and LINBUF_MAX_STEP, at least
// len); earlier bytes never move.
static char *reserve(linbuf *buf, size_t len)
{
    linbuf_chunk *c = buf->cur;
    if (!c) {
        // A buffer moved from: its first chunk again, as a new one has.
        size_t size = len > LINBUF_FIRST_TEXT ? len : LINBUF_FIRST_TEXT;
        buf->first = buf->cur = c = new_chunk(size);
        buf->text_size = size;
    } else if (c->size - c->used < len) {
        size_t size = buf->text_size;
        if (size < LINBUF_GROW_TEXT)
            size = LINBUF_GROW_TEXT;
        if (size > LINBUF_MAX_STEP)
            size = LINBUF_MAX_STEP;
        if (size < len)
            size = len;
        linbuf_chunk *n = new_chunk(size);
        n->prev = c;
        buf->cur = c = n;
        buf->text_size += size;
    }
    char *p = c->data() + c->used;
    c->used += len;
    return p;
}

static void resize_lines(linbuf *buf, uint32_t size)
{
    char **lines = (char **)realloc(buf->lines, size * sizeof(char *));
    if (!lines) {
        ksyslog(LOG_ERR, "Out of memory for %u article lines", (unsigned)size);
        throw std::bad_alloc();
    }
    buf->lines = lines;
    buf->lines_size = size;
}

// Frees the chunks from the newest back to, not including, stop.
static void free_chunks(linbuf *buf, linbuf_chunk *stop)
{
    for (linbuf_chunk *c = buf->cur; c != stop;) {
        linbuf_chunk *prev = c->prev;
        free(c);
        c = prev;
    }
}

linbuf::linbuf()
{
    lines = (char **)malloc(LINBUF_GROW_LINES * sizeof(char *));
    if (!lines)
        throw std::bad_alloc();
    lines_size = LINBUF_GROW_LINES;
    try {
        first = cur = new_chunk(LINBUF_FIRST_TEXT);
    } catch (...) {
        free(lines);
        throw;
    }
    text_size = LINBUF_FIRST_TEXT;
}

linbuf::~linbuf()
{
    free_chunks(this, nullptr);
    free(lines);
}

// The storage of from, which is left without any.
static void take_storage(linbuf *to, linbuf *from)
{
    to->lines = std::exchange(from->lines, nullptr);
    to->lines_size = std::exchange(from->lines_size, 0);
    to->count = std::exchange(from->count, 0);
    to->text_used = std::exchange(from->text_used, 0);
    to->text_size = std::exchange(from->text_size, 0);
    to->last_len = std::exchange(from->last_len, 0);
    to->first = std::exchange(from->first, nullptr);
    to->cur = std::exchange(from->cur, nullptr);
}

linbuf::linbuf(linbuf &&from) noexcept
{
    take_storage(this, &from);
}

linbuf &linbuf::operator=(linbuf &&from) noexcept
{
    if (this != &from) {
        free_chunks(this, nullptr);
        free(lines);
        take_storage(this, &from);
    }
    return *this;
}

// linbuf_clear of a buffer that grew past a fresh one's storage.
[[gnu::noinline]] static void clear_grown(linbuf *buf)
{
    // One large article keeps nothing beyond a fresh buffer's storage for
    // the rest of the connection.
    free_chunks(buf, buf->first);
    buf->cur = buf->first;
    buf->text_size = buf->first->size;
    if (buf->first->size > LINBUF_FIRST_TEXT)
        resize_cur(buf, LINBUF_FIRST_TEXT);
    buf->first->used = 0;
    if (buf->lines_size > LINBUF_KEEP_LINES)
        resize_lines(buf, LINBUF_GROW_LINES);
    buf->text_used = 0;
    buf->last_len = 0;
    buf->count = 0;
}

void linbuf_clear(linbuf *buf)
{
    if (!buf || !buf->first)
        return;
    // Most articles fit the first chunk and the line slots a clear keeps:
    // only the counts start again.
    linbuf_chunk *c = buf->first;
    if (buf->cur != c || c->size > LINBUF_FIRST_TEXT || buf->lines_size > LINBUF_KEEP_LINES) {
        clear_grown(buf);
        return;
    }
    c->used = 0;
    buf->text_size = c->size;
    buf->text_used = 0;
    buf->last_len = 0;
    buf->count = 0;
}

char *linbuf_add(linbuf *buf, const char *line)
{
    return linbuf_add_n(buf, line, strlen(line));
}

// linbuf_add_n when the buffer needs more line slots or text room first.
[[gnu::noinline]] static char *add_grown(linbuf *buf, const char *text, size_t len)
{
    if (buf->count == buf->lines_size) {
        if (buf->lines_size > UINT32_MAX / 2) {
            ksyslog(LOG_ERR, "Too many article lines");
            throw std::bad_alloc();
        }
        resize_lines(buf, buf->lines_size ? buf->lines_size * 2 : LINBUF_GROW_LINES);
    }
    char *p = reserve(buf, len + 1);
    memcpy(p, text, len);
    p[len] = '\0';
    buf->lines[buf->count++] = p;
    buf->text_used += len + 1;
    buf->last_len = len;
    return p;
}

char *linbuf_add_n(linbuf *buf, const char *text, size_t len)
{
    // Most lines find a free slot and room in the newest chunk: the line is
    // counted first and copied last, so that the copy is the final call.
    linbuf_chunk *c = buf->cur;
    if (buf->count == buf->lines_size || !c || c->size - c->used <= len)
        return add_grown(buf, text, len);
    char *p = c->data() + c->used;
    c->used += len + 1;
    p[len] = '\0';
    buf->lines[buf->count++] = p;
    buf->text_used += len + 1;
    buf->last_len = len;
    return (char *)memcpy(p, text, len);
}

char *linbuf_append(linbuf *buf, const char *text, char sep)
{
    return linbuf_append_n(buf, text, strlen(text), sep);
}

char *linbuf_append_n(linbuf *buf, const char *text, size_t len, char sep)
{
    if (buf->count == 0)
        return linbuf_add_n(buf, text, len);
    char *last = buf->lines[buf->count - 1];
    size_t last_len = buf->last_len;
    size_t add = len + 1;
    size_t joined = last_len + 1 + add;         // the joined line with its NUL
    linbuf_chunk *c = buf->cur;
    bool at_end = last + last_len + 1 == c->data() + c->used;
    if (at_end && c->size - c->used >= add) {
        c->used += add;
    } else if (at_end && last == c->data()) {
        // The line has its chunk to itself: double the chunk.
        size_t size = c->size * 2 > joined ? c->size * 2 : joined;
        resize_cur(buf, size);
        c = buf->cur;
        last = c->data();
        c->used = joined;
        buf->lines[buf->count - 1] = last;
    } else {
        // Move the line to a new chunk; the old copy stays until the clear.
        char *moved = reserve(buf, joined);
        memcpy(moved, last, last_len);
        buf->lines[buf->count - 1] = last = moved;
    }
    last[last_len] = sep;
    memcpy(last + last_len + 1, text, len);
    last[last_len + add] = '\0';
    buf->text_used += add;
    buf->last_len = joined - 1;
    return last;
}

// Sorted by name ignoring case, so that the names of each first letter lie
// together for the lookup by letter and length.
const header_key hdkey[nhdkeys] = {
    {"Approved", H_APPROVED, 1, 1},
    {"Bytes", H_BYTES, 1, 1},
    {"Content-Transfer-Encoding", H_CONTENT_TRANSFER_ENCODING, 1, 1},
    {"Content-Type", H_CONTENT_TYPE, 1, 1},
    {"Control", H_CONTROL, 1, 1},
    {"Date", H_DATE, 2, 1},
    {"Date-Received", H_DATE_RECEIVED, 0, 0},
    {"Distribution", H_DISTRIBUTION, 1, 1},
    {"Expires", H_EXPIRES, 1, 1},
    {"Followup-To", H_FOLLOWUP_TO, 1, 1},
    {"From", H_FROM, 2, 2},
    {"Keywords", H_KEYWORDS, 1, 1},
    {"Lines", H_LINES, 1, 1},
    {"Message-ID", H_MESSAGE_ID, 2, 1},
    {"Mime-Version", H_MIME_VERSION, 1, 1},
    {"Newsgroups", H_NEWSGROUPS, 2, 2},
    {"NNTP-Posting-Host", H_NNTP_POSTING_HOST, 1, 0},
    {"Organization", H_ORGANIZATION, 1, 1},
    {"Path", H_PATH, 2, 1},
    {"Posted", H_POSTED, 0, 0},
    {"Posting-Version", H_POSTING_VERSION, 0, 0},
    {"Received", H_RECEIVED, 0, 0},
    {"References", H_REFERENCES, 1, 1},
    {"Relay-Version", H_RELAY_VERSION, 0, 0},
    {"Reply-To", H_REPLY_TO, 1, 1},
    {"Sender", H_SENDER, 1, 1},
    {"Subject", H_SUBJECT, 2, 2},
    {"Summary", H_SUMMARY, 1, 1},
    {"Supersedes", H_SUPERSEDES, 1, 1},
    {"X-Newsgroups", H_X_NEWSGROUPS, 0, 0},
    {"Xref", H_XREF, 0, 0},
};

const uint8_t link_stub_headers[n_link_stub_headers] = {
    H_XREF, H_NEWSGROUPS, H_MESSAGE_ID, H_REFERENCES, H_SUBJECT, H_DATE, H_FROM, H_LINES,
};

int hdkey_compare(const char *name, int row)
{
    return strcasecmp(name, hdkey[row].name);
}

namespace {
// The rows of hdkey whose names begin with one letter (together, since the
// table is sorted ignoring case), and each name's length.
struct hdkey_index {
    uint8_t first[26] = {}, count[26] = {};
    uint8_t len[nhdkeys] = {};
    hdkey_index()
    {
        for (int row = nhdkeys - 1; row >= 0; row--) {
            int letter = (hdkey[row].name[0] | 0x20) - 'a';
            first[letter] = (uint8_t)row;
            count[letter]++;
            len[row] = (uint8_t)strlen(hdkey[row].name);
        }
    }
};
const hdkey_index hdkey_rows;
}

// find_hdkey of a name of len bytes (its NUL after them).
static const header_key *find_hdkey_n(const char *name, size_t len)
{
    // Every known name begins with a letter; only the rows of that letter
    // and of the name's length are compared.
    unsigned letter = ((unsigned char)name[0] | 0x20u) - 'a';
    if (letter >= 26)
        return nullptr;
    for (int row = hdkey_rows.first[letter], end = row + hdkey_rows.count[letter]; row < end; row++)
        if (hdkey_rows.len[row] == len && hdkey_compare(name, row) == 0)
            return &hdkey[row];
    return nullptr;
}

const header_key *find_hdkey(const char *name)
{
    return find_hdkey_n(name, strlen(name));
}

article_record::article_record(const char *peer_host) : peer(peer_host) {}

article_record::~article_record() = default;

// Other headers a record keeps room for after its article is done.
static constexpr size_t KEEP_EXTRAS = 256;
// A record keeps the room of a feed text up to this size after its article.
static constexpr size_t KEEP_FEED_TEXT = 64 * 1024;

static void clear_extras(article_record *rec)
{
    if (rec->extras.capacity() > KEEP_EXTRAS)
        std::vector<header_entry>().swap(rec->extras);
    else
        rec->extras.clear();
}

static void clear_list(word_list *list)
{
    if (list->text.capacity() > KEEP_LIST_TEXT || list->ptrs.capacity() > KEEP_EXTRAS)
        *list = word_list();
    else
        list->clear();
}

// One entry per header line: a record keeps room for this many after its
// article is done.
static void clear_fields(article_record *rec)
{
    if (rec->fields.capacity() > KEEP_EXTRAS)
        std::vector<header_field>().swap(rec->fields);
    else
        rec->fields.clear();
}

void reset_article(article_record *rec)
{
    linbuf_clear(&rec->head);
    linbuf_clear(&rec->values);
    linbuf_clear(&rec->body);
    clear_extras(rec);
    clear_fields(rec);
    clear_list(&rec->path_list);
    clear_list(&rec->dist_list);
    clear_list(&rec->groups_list);
    for (header_entry &slot : rec->slots)
        slot.value = nullptr;
    // One entry per newsgroup of the last article: a huge Newsgroups header's
    // room goes back too.
    rec->group_flags.clear();
    rec->filed.clear();
    if (rec->group_flags.capacity() > KEEP_EXTRAS)
        std::vector<char>().swap(rec->group_flags);
    if (rec->filed.capacity() > KEEP_EXTRAS)
        std::vector<filed_group>().swap(rec->filed);
    rec->special_group.clear();
    rec->held_copy.clear();
    rec->control_word[0] = '\0';
    rec->hops = 0;
    rec->followups = 0;
    rec->n_local = 0;
    rec->n_moderated = 0;
    rec->first_written = -1;
    rec->size = 0;
    rec->overline.clear();
    if (rec->feed_text.capacity() > KEEP_FEED_TEXT)
        std::string().swap(rec->feed_text);
    else
        rec->feed_text.clear();
    rec->date = 0;
    rec->arrival = 0;
    rec->filed_at = 0;
    rec->expires = 0;
    rec->date_read = {};
    rec->expires_read = {};
    rec->duplicate = false;
    rec->sender_verified = 0;
    rec->post = false;
    rec->refusal.clear();
    if (rec->refusal.capacity() > KEEP_LIST_TEXT)
        std::string().swap(rec->refusal);
}

// Adds the line unfolded to buf: each '\n' and the blanks and tabs after it
// become one blank. Returns the copy.
static char *add_unfolded(linbuf *buf, const char *line)
{
    const char *nl = strchrnul(line, '\n');
    if (!*nl)
        return linbuf_add_n(buf, line, (size_t)(nl - line));
    thread_local std::string joined;
    joined.clear();
    const char *p = line;
    for (; nl; nl = strchr(p, '\n')) {
        joined.append(p, (size_t)(nl - p)).push_back(' ');
        p = nl + 1 + strspn(nl + 1, " \t");
    }
    joined.append(p);
    char *copy = linbuf_add(buf, joined.c_str());
    if (joined.capacity() > KEEP_LIST_TEXT)
        std::string().swap(joined);   // a huge header's room goes back
    return copy;
}

namespace {
// The slots as parse_header begins them: each its name from hdkey, no value.
struct empty_slots {
    header_entry slots[nhdkeys] = {};
    empty_slots()
    {
        for (int row = 0; row < nhdkeys; row++)
            slots[hdkey[row].slot].name = hdkey[row].name;
    }
};
const empty_slots no_values;
}

int parse_header(article_record *rec)
{
    memcpy(rec->slots, no_values.slots, sizeof rec->slots);
    rec->date_read = {};
    rec->expires_read = {};
    clear_extras(rec);
    clear_fields(rec);
    linbuf_clear(&rec->values);
    rec->fields.reserve(rec->head.count);
    for (uint32_t i = 0; i < rec->head.count; i++) {
        header_field field{rec->head.lines[i], nullptr, nullptr, -1};
        char *line = add_unfolded(&rec->values, field.text);
        char *colon = strchr(line, ':');
        char *value = nullptr;
        const header_key *key = nullptr;
        if (colon) {
            *colon = '\0';
            field.name = line;
            value = colon + 1;
            while (*value == ' ' || *value == '\t')
                value++;
            key = find_hdkey_n(line, (size_t)(colon - line));
            if (key)
                field.slot = key->slot;
        }
        if (value && *value) {
            field.value = value;
            if (!key) {
                rec->extras.push_back(header_entry{line, value});
            } else if (header_entry *slot = &rec->slots[key->slot]; !slot->value) {
                slot->value = value;
            } else if (key->slot != H_RECEIVED) {
                ksyslog(LOG_ERR, "Duplicate '%s' header\n", key->name);
                ksyslog(LOG_ERR, "First is '%s'\n", slot->value);
                ksyslog(LOG_ERR, "Second is '%s'\n", value);
                rec->refusal = std::string("duplicate ") + key->name + " header";
                return 0;
            }
        }
        rec->fields.push_back(field);
    }
    return 1;
}

char *strip_blanks(char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t'))
        len--;
    text[len] = '\0';
    return text;
}

// ---- Article text -------------------------------------------------------------

// Where the text goes: a stream (a failed write makes put false), a string in
// memory, or nowhere (to count it). Each keeps the count of bytes put.
namespace {
// put_line puts the n bytes at p and a line feed, where p[n] is the NUL that
// ends a stored line; put_lines puts n stored lines so, each cut at its NUL.
// begin_body comes between the header's empty line and the body.
struct stream_out {
    FILE *f;
    long total = 0;
    void begin_body() {}
    bool put(const char *p, size_t n)
    {
        total += (long)n;
        return fwrite(p, 1, n, f) == n;
    }
    bool put_line(const char *p, size_t n) { return put(p, n) && put("\n", 1); }
    bool put_lines(char *const *lines, uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++)
            if (!put_line(lines[i], strlen(lines[i])))
                return false;
        return true;
    }
};
struct string_out {
    std::string *s;
    long total = 0;
    // Where the body begins, and its counts as article_tally gives them
    // (nullptr: not counted).
    size_t *body_at = nullptr;
    article_counts *counts = nullptr;
    void begin_body()
    {
        if (body_at)
            *body_at = s->size();
    }
    bool put(const char *p, size_t n)
    {
        s->append(p, n);
        total += (long)n;
        return true;
    }
    bool put_line(const char *p, size_t n)
    {
        // The line and its NUL in one piece; the NUL becomes the line feed.
        s->append(p, n + 1).back() = '\n';
        total += (long)n + 1;
        return true;
    }
    bool put_lines(char *const *lines, uint32_t n)
    {
        // Lines that lie one after the other (each begins right after the
        // NUL of the one before, as a buffer's chunk holds them) go in with
        // one copy, whose NULs then become line feeds.
        for (uint32_t i = 0; i < n;) {
            const char *start = lines[i];
            const char *end = start + strlen(start) + 1;
            uint32_t next = i + 1;
            for (; next < n && lines[next] == end; next++)
                end += strlen(end) + 1;
            size_t at = s->size(), len = (size_t)(end - start);
            char *copy = s->append(start, len).data() + at;
            if (counts)
                count_run(copy, len, lines + i, next - i);
            else {
                for (uint32_t k = i + 1; k < next; k++)
                    copy[lines[k] - start - 1] = '\n';
                copy[len - 1] = '\n';
            }
            total += (long)len;
            i = next;
        }
        return true;
    }
    // Makes the NULs of the n lines copied to copy (len bytes, lines[0]
    // first) line feeds and adds the counts of the run. Each line is one
    // line of the text, which loses the CR before its line feed and is sent
    // with CR LF; a line feed among the copied bytes, which no line received
    // holds but an edit in place might leave, ends a line too: such a run is
    // counted by article_tally itself.
    void count_run(char *copy, size_t len, char *const *lines, uint32_t n)
    {
        bool inner = memchr(copy, '\n', len) != nullptr;
        // The line feed of the first line, empty when it comes first; every
        // later one follows at least the line feed before it.
        char *nl = copy + (n > 1 ? lines[1] - lines[0] : (long)len) - 1;
        long crs = nl > copy && nl[-1] == '\r';
        *nl = '\n';
        for (uint32_t k = 2; k < n; k++) {
            nl = copy + (lines[k] - lines[0]) - 1;
            crs += nl[-1] == '\r';
            *nl = '\n';
        }
        if (n > 1) {
            crs += copy[len - 2] == '\r';
            copy[len - 1] = '\n';
        }
        if (inner) {
            article_tally t(true);
            t.add(copy, len);
            article_counts c = t.counts();
            counts->bytes += c.bytes;
            counts->body_lines += c.body_lines;
        } else {
            counts->bytes += (long long)len - crs + n;
            counts->body_lines += (long)n;
        }
    }
};
struct count_out {
    long total = 0;
    void begin_body() {}
    bool put(const char *, size_t n)
    {
        total += (long)n;
        return true;
    }
    bool put_line(const char *, size_t n)
    {
        total += (long)n + 1;
        return true;
    }
    bool put_lines(char *const *lines, uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++)
            total += (long)strlen(lines[i]) + 1;
        return true;
    }
};
}

// Writes "name: value\n".
template <class Out> static bool put_header(Out &out, const char *name, const char *value)
{
    return out.put(name, strlen(name)) && out.put(": ", 2) && out.put(value, strlen(value)) &&
           out.put("\n", 1);
}

// The same in memory: the string grows once and the pieces are copied in.
static bool put_header(string_out &out, const char *name, const char *value)
{
    size_t ln = strlen(name), lv = strlen(value), at = out.s->size();
    out.s->resize(at + ln + lv + 3);
    char *p = out.s->data() + at;
    memcpy(p, name, ln);
    p[ln] = ':';
    p[ln + 1] = ' ';
    memcpy(p + ln + 2, value, lv);
    p[ln + 2 + lv] = '\n';
    out.total += (long)(ln + lv + 3);
    return true;
}

// Writes a line and its line feed (a folded header's '\n's stay line ends).
template <class Out> static bool put_line(Out &out, const char *line)
{
    return out.put_line(line, strlen(line));
}

// The text the inspection put in front of a received Path value (this
// site's name and "!"), or 0 when the slot holds the value as received.
static size_t path_prefix(const char *now, const char *received)
{
    if (!now || !received || now == received)
        return 0;
    size_t ln = strlen(now), lr = strlen(received);
    return ln > lr && strcmp(now + ln - lr, received) == 0 ? ln - lr : 0;
}

// Writes the received Path line with prefix (n bytes) in front of its value.
template <class Out> static bool put_path(Out &out, const char *line, const char *prefix, size_t n)
{
    const char *value = strchr(line, ':') + 1;
    value += strspn(value, " \t\n");
    return out.put(line, (size_t)(value - line)) && out.put(prefix, n) && put_line(out, value);
}

// Writes the header of the full text as article.h describes it; skip leaves
// out the other headers whose name it accepts.
template <class Out>
static bool put_head(Out &out, const article_record *rec, int xref,
                     bool (*skip)(const char *) = nullptr)
{
    const header_entry *slots = rec->slots;
    if (xref && slots[H_XREF].value && !put_header(out, "Xref", slots[H_XREF].value))
        return false;
    bool written[nhdkeys] = {};
    written[H_XREF] = true;
    if (rec->post && slots[H_PATH].value) {
        bool received = false;
        for (const header_field &f : rec->fields)
            received = received || f.slot == H_PATH;
        if (!received && !put_header(out, slots[H_PATH].name, slots[H_PATH].value))
            return false;
        written[H_PATH] = !received;
    }
    for (const header_field &f : rec->fields) {
        bool ok = true;
        if (f.slot < 0) {
            if (!(skip && f.name && skip(f.name)))
                ok = put_line(out, f.text);
        } else if (f.slot != H_XREF) {
            const header_entry &h = slots[f.slot];
            size_t prefix = f.slot == H_PATH ? path_prefix(h.value, f.value) : 0;
            if (prefix > 0 && !written[H_PATH])
                ok = put_path(out, f.text, h.value, prefix);
            else if (h.value == f.value || !rec->post)
                ok = put_line(out, f.text);
            else if (h.value && !written[f.slot])
                ok = put_header(out, h.name, h.value);
            written[f.slot] = true;
        }
        if (!ok)
            return false;
    }
    for (int slot = 0; rec->post && slot < nhdkeys; slot++) {
        const header_entry &h = slots[slot];
        if (!written[slot] && h.value && !put_header(out, h.name, h.value))
            return false;
    }
    return true;
}

template <class Out> static long spew_stub(Out &out, const article_record *rec)
{
    int first = rec->first_written;
    if (first < 0 || (size_t)first >= rec->filed.size())
        return -1;
    const filed_group &copy = rec->filed[first];
    std::string line = spool_stub_line(spool_ref{copy.name, (long)copy.number});
    if (!out.put(line.data(), line.size()))
        return -1;
    for (int i = 0; i < n_link_stub_headers; i++) {
        const header_entry &h = rec->slots[link_stub_headers[i]];
        if (h.value && !put_header(out, h.name, h.value))
            return -1;
    }
    return out.put("\n", 1) ? out.total : -1;
}

template <class Out>
static long spew_full(Out &out, const article_record *rec, int xref,
                      bool (*skip)(const char *) = nullptr)
{
    if (!put_head(out, rec, xref, skip) || !out.put("\n", 1))
        return -1;
    out.begin_body();
    if (!out.put_lines(rec->body.lines, rec->body.count))
        return -1;
    return out.total;
}

long article_size(const article_record *rec, int xref)
{
    count_out n;
    return spew_full(n, rec, xref);
}

long spew_article(FILE *out, const article_record *rec, const char *batch, int link, int xref)
{
    if (batch && fprintf(out, "#! %s %ld\n", batch, article_size(rec, xref)) < 0)
        return -1;
    stream_out to{out};
    long n = link ? spew_stub(to, rec) : spew_full(to, rec, xref);
    if (n < 0 || ferror(out))
        return -1;
    return n;
}

long article_text(const article_record *rec, int link, int xref, std::string *out,
                  size_t *body_at, article_counts *body)
{
    out->clear();
    string_out to{out};
    if (body_at && body) {
        *body = article_counts();
        to.body_at = body_at;
        to.counts = body;
    }
    long n = link ? spew_stub(to, rec) : spew_full(to, rec, xref);
    if (link && to.body_at)
        *body_at = out->size();   // a stub ends with its header's empty line
    return n;
}

long spew_article_without(FILE *out, const article_record *rec, bool (*skip)(const char *name))
{
    stream_out to{out};
    long n = spew_full(to, rec, 0, skip);
    if (n < 0 || ferror(out))
        return -1;
    return n;
}

void article_head_text(const article_record *rec, int xref, std::string *out)
{
    out->clear();
    string_out to{out};
    put_head(to, rec, xref);
}
