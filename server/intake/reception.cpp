// Article reception: the lines of one article from the client's stream into
// the record's head and body buffers (each header one line of head, its
// folds kept), the signature file and the quotation check. A line longer
// than the work buffer arrives in pieces; a piece after the first is joined
// to its line and never taken as a line of its own. An article larger than
// the room its caller gives, or holding a NUL (or a bare CR in its header),
// is read to its end and dropped, never stored cut.
#include "server/intake/reception.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "server/cfg.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/sostream.h"

namespace {

// Lines taken from the stream's buffer at a time (see reader).
constexpr int LINE_BATCH = 32;

// One read: >0 a line or piece (its length + 1), <=0 the stream ended. The
// text lies in the stream's buffer until the next read (at, len bytes).
// *piece is set when the text continues the line read before. Each
// read is taken from the article's room (its text and a line end, as sent);
// over is set once the room is used up. fault is set by the first text that
// no stored line may hold: a NUL (RECEIVE_NUL), or in the header a CR that
// ends no line (RECEIVE_BARE_CR; the line reader drops the CR of each CR LF).
// The lines that lie whole in the buffer are taken together and handed out
// one by one; such a run ends with an empty line or one that begins with
// '.', so no line after the header's end or the article's "." is taken from
// the stream: it is there for the next reader, or as the next command.
struct reader {
    SoBuf *in;
    long *room;
    bool header;
    const char *at = nullptr;
    size_t len = 0;
    int timeout = (int)cfg.read_timeout;
    bool over = false;
    int fault = 0;
    int taken = 0, count = 0;        // lines[taken, count) are still to come
    SoLineView lines[LINE_BATCH];

    reader(SoBuf *in_, long *room_, bool header_) : in(in_), room(room_), header(header_) {}

    int next(bool *piece)
    {
        if (taken == count) {
            int n = SoStreamBufRecvLines(lines, LINE_BATCH, ARTLINE_SIZE, in, timeout, '.');
            if (n <= 0) {
                *piece = false;
                len = 0;
                return n;
            }
            count = n;
            taken = 0;
        }
        const SoLineView &line = lines[taken++];
        int n = line.len + 1;
        *piece = line.continued;
        if (room && !over) {
            *room -= (long)n + 1;
            over = *room < 0;
        }
        at = line.text;
        len = (size_t)line.len;
        if (!fault) {
            if (line.has_nul)
                fault = RECEIVE_NUL;
            else if (header && memchr(at, '\r', len))
                fault = RECEIVE_BARE_CR;
        }
        return n;
    }
    // The line without one leading dot.
    void undot()
    {
        if (len > 0 && at[0] == '.') {
            at++;
            len--;
        }
    }
    // The "." that ends the article (a NUL ends a text, as in a stored line).
    bool is_end() const { return len > 0 && at[0] == '.' && (len == 1 || at[1] == '\0'); }
    bool starts(char c) const { return len > 0 && at[0] == c; }
};

// Joins a piece of an overlong line to the buffer's last line, unchanged.
void join_piece(linbuf *buf, const reader &r)
{
    if (r.len > 0)
        linbuf_append_n(buf, r.at + 1, r.len - 1, r.at[0]);
}

// Lines that never belong to a stored header: the separators of a mailbox
// file, which are no header lines at all.
bool dropped_header(const reader &r)
{
    char c = r.len > 0 ? r.at[0] : '\0';
    if (c != 'F' && c != 'f' && c != '>')
        return false;
    return (r.len >= 5 && strncasecmp(r.at, "From ", 5) == 0) ||
           (r.len >= 6 && strncasecmp(r.at, ">From ", 6) == 0);
}

// Reads and throws away the rest of an article through its ".". 0, or -1
// when the stream ended first.
int skip_article(reader &r)
{
    bool piece;
    for (;;) {
        if (r.next(&piece) <= 0)
            return -1;
        if (!piece && r.is_end())
            return 0;
    }
}

// The line just read makes the article one that is not taken (result says
// why): empties buf and reads the rest of the article through its "."
// (unless that line was the "."), so none of it is taken as commands. result,
// or -1 when the stream ended first.
int drop_article(reader &r, bool piece, linbuf *buf, int result)
{
    linbuf_clear(buf);
    if ((piece || !r.is_end()) && skip_article(r) < 0)
        return -1;
    return result;
}

// Appends the lines of the signature file; the count stored.
int append_signature(linbuf *body, const char *signfile)
{
    FILE *f = xfopen(signfile, "r");
    if (!f) {
        ksyslog(LOG_ERR, "%s: %s", signfile, strerror(errno));
        return 0;
    }
    int count = 0;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) > 0) {
        if (line[len - 1] == '\n')
            line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r')
            line[--len] = '\0';
        linbuf_add(body, line);
        count++;
    }
    free(line);
    fclose(f);
    return count;
}

} // namespace

int receive_header(SoBuf *in, linbuf *head, int *article_ended, long *room)
{
    reader r{in, room, true};
    linbuf_clear(head);
    *article_ended = 0;
    int count = 0;
    // What became of the current line: stored (pieces and folded lines join
    // it) or dropped (they are dropped with it).
    bool stored = false;
    bool piece;
    for (;;) {
        if (r.next(&piece) <= 0)
            return -1;
        if (r.over || r.fault) {
            *article_ended = 1;
            return drop_article(r, piece, head, r.over ? RECEIVE_TOO_LARGE : r.fault);
        }
        if (piece) {
            if (stored)
                join_piece(head, r);
            continue;
        }
        if (r.is_end()) {
            *article_ended = 1;
            return count;
        }
        r.undot();
        if (r.starts(' ') || r.starts('\t')) {
            // A fold: the line joins its header as it came, after a '\n'.
            if (stored)
                linbuf_append_n(head, r.at, r.len, '\n');
            continue;
        }
        if (r.len == 0)
            break;
        stored = !dropped_header(r);
        if (stored) {
            linbuf_add_n(head, r.at, r.len);
            count++;
        }
    }
    if (count == 0) {
        // Nothing to inspect: the body is read away here, so that the caller
        // can refuse at once and none of it runs as commands.
        *article_ended = 1;
        if (skip_article(r) < 0)
            return -1;
    }
    return count;
}

int receive_block(SoBuf *in, linbuf *body, const char *signfile, int article_ended, long *room)
{
    linbuf_clear(body);
    int count = 0;
    bool failed = false;
    if (!article_ended) {
        reader r{in, room, false};
        bool piece;
        for (;;) {
            if (r.next(&piece) <= 0) {
                failed = true;
                break;
            }
            if (r.over || r.fault)
                return drop_article(r, piece, body, r.over ? RECEIVE_TOO_LARGE : r.fault);
            if (piece) {
                join_piece(body, r);
                continue;
            }
            if (r.is_end())
                break;
            r.undot();
            linbuf_add_n(body, r.at, r.len);
            count++;
        }
    }
    if (signfile && *signfile)
        count += append_signature(body, signfile);
    return failed ? -1 : count;
}

int is_quoted_line(const char *line)
{
    line += strspn(line, " \t");
    if (*line == '>' || *line == '|' || *line == ':')
        return 1;
    int n = 0;
    while (n < 3 && isalnum((unsigned char)line[n]))
        n++;
    return n > 0 && line[n] == '>';
}

int check_maxquote(const linbuf *body, int limit)
{
    if (limit < 0 || body->count <= (uint32_t)limit)
        return 0;
    uint32_t quoted = 0;
    for (uint32_t i = 0; i < body->count; i++)
        quoted += (uint32_t)is_quoted_line(body->lines[i]);
    return 2 * (uint64_t)quoted > body->count ? -1 : 0;
}
