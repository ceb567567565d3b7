// Article reception: the lines of a posted or transferred article from the
// client's stream into the record's head and body (each header one line of
// head, a continuation line joined to it after a '\n' as it came; mailbox
// separators dropped; one leading dot stripped), the signature file and
// POST's quotation check. Connection thread; no shared state.
#pragma once
#include "server/article.h"

struct SoBuf;

// Results of both readers for an article that is not taken: it was read
// through its "." and thrown away, and the buffer is left empty. Too large
// for its room; holding a NUL; holding a CR that ends no line in its header.
constexpr int RECEIVE_TOO_LARGE = -2;
constexpr int RECEIVE_NUL = -3;
constexpr int RECEIVE_BARE_CR = -4;

// Clears head and reads the header lines up to the empty line that ends it
// (or the "." that ends the whole article). Returns the number of header
// lines stored, 0 for an empty header, -1 when the stream failed or timed
// out. *article_ended is set to 1 when no further line of this article is to
// be read: the "." came within the header, or the header was empty (then the
// rest of the article has been read through its "." and thrown away, so none
// of it is taken as commands); else 0. Reads use cfg.read_timeout.
// room (nullptr: no limit) holds the bytes the article may still take as
// sent, line ends included; the header's bytes are taken from it, and a
// header that needs more gives RECEIVE_TOO_LARGE with *article_ended 1. A
// header line holding a NUL or a bare CR gives RECEIVE_NUL or
// RECEIVE_BARE_CR the same way.
int receive_header(SoBuf *in, linbuf *head, int *article_ended, long *room = nullptr);

// Clears body and reads the body lines through the "." (unless article_ended,
// the value receive_header gave), then appends the lines of signfile when it
// is named (nullptr or "": none; a file that cannot be opened is logged and
// left out). Returns the lines stored (body plus signature), or -1 when the
// stream failed or timed out (the signature is then still appended). The
// body's bytes are taken from room like the header's; a body that needs more
// gives RECEIVE_TOO_LARGE, one with a NUL RECEIVE_NUL (no signature is
// appended then).
int receive_block(SoBuf *in, linbuf *body, const char *signfile, int article_ended,
                  long *room = nullptr);

// 0 when the body may pass, -1 when more than half of its lines are quoted;
// a body of at most limit lines always passes. A line is quoted when, after
// leading blanks, it begins with ">", "|" or ":", or with at most three
// letters or digits followed by ">" (an attribution such as "jd> ").
int check_maxquote(const linbuf *body, int limit);

// 1 when line counts as quoted for check_maxquote, else 0.
int is_quoted_line(const char *line);
