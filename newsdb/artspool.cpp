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
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#include "newsdb/history.h"
#include "newsdb/spool.h"
#include "support/lines.h"
#include "support/platform.h"
#include "support/sostream.h"

// Copies the message-id of a "Message-ID:" line (from its "<") into msgid.
static void copy_msgid(const char *lt, char *msgid)
{
    size_t o = 0;
    msgid[o++] = '<';
    for (const char *p = lt + 1; *p && *p != '>' && *p != '\n' && o < (size_t)MSGID_BUFSIZE - 2; p++)
        msgid[o++] = (*p == ' ' || *p == '\t') ? '_' : *p;
    msgid[o++] = '>';
    msgid[o] = '\0';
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
};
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

// The message-id of the header read from src into msgid ("<missing>" when
// none): header lines whole; a Message-ID line without a "<" goes on,
// folded, on the continuation lines that follow it.
template <class Lines> static void header_msgid(Lines &src, char *msgid)
{
    strcpy(msgid, "<missing>");
    bool in_msgid = false;
    long len;
    while ((len = src.next(&header_line)) > 0) {
        const char *line = header_line.text, *lt = nullptr;
        if (line[0] == ' ' || line[0] == '\t') {
            if (in_msgid)
                lt = strchr(line, '<');
        } else {
            in_msgid = line[0] == 'M' && len >= 11 && strncasecmp(line, "Message-ID:", 11) == 0;
            if (in_msgid)
                lt = strchr(line + 11, '<');
        }
        if (lt) {
            copy_msgid(lt, msgid);
            break;
        }
    }
    header_line.shrink(HEADER_LINE_KEPT);
}

FILE *openartbynum(const char *group, long number, char *msgid)
{
    FILE *f = spool_open(spool_ref{group, number});
    if (!f)
        return nullptr;
    stream_lines src{f};
    header_msgid(src, msgid);
    rewind(f);
    return f;
}

int readartbynum(const char *group, long number, char *msgid, stored_text *text)
{
    int rc = spool_fetch(spool_ref{group, number}, &text->data, &text->len, true);
    if (rc == 1) {
        text_lines src{text->data, text->data + text->len};
        header_msgid(src, msgid);
    }
    return rc;
}

template <class Lines> static void scan_ids(Lines &src, bool want_groups, article_ids *ids)
{
    ids->msgid.clear();
    ids->groups.clear();
    ids->has_groups = false;
    thread_local std::string field;
    bool have_id = false;
    while ((!have_id || (want_groups && !ids->has_groups)) && read_field(src, &field)) {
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

// Output of spew_artfile: each stored line is read whole into this thread's
// line buffer and copied into a block that is handed to the socket's
// buffered writer when full, so an article costs a few calls of the socket
// layer; a line longer than the block goes to the socket straight.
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
}

static bool spew_send(spew_state &s)
{
    if (s.used > 0 && !s.failed && SoStreamWrite(s.sock, s.block, s.used) < 0)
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

// Sends one line: a leading dot doubled, the filter applied from offset from
// on (none when from is negative; it works on NUL-ended text, so each run
// between NULs separately), CR LF at its end. false once a send failed.
static bool spew_line_out(spew_state &s, char *line, size_t len, line_filter filter, int from)
{
    if (filter && from >= 0 && (size_t)from <= len) {
        for (char *p = line + from; p < line + len; p += strlen(p) + 1)
            filter(p);
    }
    if (line[0] == '.')
        spew_put(s, ".", 1);
    spew_put(s, line, len);
    spew_put(s, "\r\n", 2);
    return !s.failed;
}

template <class Lines> static void spew_lines(int sock, Lines &src, int kind, line_filter filter)
{
    if (kind == KIND_STAT || kind < KIND_ARTICLE || kind > KIND_STAT)
        return;
    thread_local std::unique_ptr<char[]> block;
    if (!block)
        block.reset(new (std::nothrow) char[SPEW_BLOCK]);
    spew_state s{sock, block.get(), 0, false};
    if (!s.block) {
        ksyslog(LOG_ERR, "Out of memory sending an article");
        return;
    }
    long len;
    bool send_head = kind != KIND_BODY;
    bool subject = false;            // the line is of the Subject, folded or not
    while ((len = src.next(&spew_line)) >= 0) {
        if (len == 0)
            break;                   // the empty line ends the header
        if (!send_head)
            continue;
        char *line = spew_line.text;
        bool folded = line[0] == ' ' || line[0] == '\t';
        if (!folded)
            subject = strncasecmp(line, "Subject:", 8) == 0;
        int from = !subject ? -1 : folded ? 0 : 9;
        if (!spew_line_out(s, line, (size_t)len, filter, from))
            goto done;
    }
    if (kind == KIND_HEAD) {
        spew_text(s, ".\r\n");
        spew_send(s);
        goto done;
    }
    if (kind == KIND_ARTICLE)
        spew_text(s, "\r\n");
    while ((len = src.next(&spew_line)) >= 0) {
        if (!spew_line_out(s, spew_line.text, (size_t)len, filter, 0))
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
    stream_lines src{art};
    spew_lines(sock, src, kind, filter);
}

void spew_arttext(int sock, const stored_text &text, int kind, line_filter filter)
{
    text_lines src{text.data, text.data + text.len};
    spew_lines(sock, src, kind, filter);
}
