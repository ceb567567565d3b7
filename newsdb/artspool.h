// Article spool access: opening stored articles by group and number or by
// message-id (through the history), reading one header value, and sending
// an article to a reader (the files and stubs themselves: newsdb/spool.h).
// No lock and no state: any connection thread calls these at once
// (openartbyid takes the history lock).
#pragma once
#include <stdio.h>

#include "newsdb/spool.h"
#include "support/sizes.h"

// What a retrieval command sends; its status reply code is 220 plus the kind.
enum article_kind : int {
    KIND_ARTICLE = 0,   // header, empty line, body, end line
    KIND_HEAD = 1,      // header, end line
    KIND_BODY = 2,      // body, end line
    KIND_STAT = 3,      // nothing
};

constexpr int MSGID_BUFSIZE = 256;          // message-id buffer of openartbynum

// The line filter: changes one NUL-terminated text in place, byte for byte
// (the reader-direction character translation, or none).
typedef void (*line_filter)(char *text);

// Opens the article number of group (spool_open); fills msgid (MSGID_BUFSIZE
// bytes) with the article's message-id ("<missing>" when it has none) and
// sets the stream back to its beginning. NULL when it cannot be opened.
FILE *openartbynum(const char *group, long number, char *msgid);

// Opens the first stored copy of the article with that message-id (the
// first reference of its history path list) with spool_open. NULL when the history
// has none or the file cannot be opened. The message-id is only a lookup key.
FILE *openartbyid(const char *msgid);

// Reads header lines from the stream's position: 0 with the value of the first
// header of that name (without regard to case; blanks after the colon passed
// over, line end removed; a folded value unfolded, each continuation line
// after one blank, as far as it fits) at the start of buf (ARTLINE_SIZE
// bytes); -1 when the empty line or the end of the file comes first.
int get_headeritem(FILE *art, const char *name, char *buf);

// Sends the open article through sock as kind (article_kind): every stored
// line whole, however long, ended by CR LF, a leading "." doubled, the end
// line "." last; the Subject value (its continuation lines too, its name in
// any case) and body lines go through filter when one is
// given. Nothing for KIND_STAT. A failed send ends the response. The caller
// sent the status line and closes art.
void spew_artfile(int sock, FILE *art, int kind, line_filter filter);

// A growing buffer for whole stored lines; it frees its text.
struct whole_line {
    char *text = nullptr;
    size_t cap = 0;
    whole_line() = default;
    whole_line(const whole_line &) = delete;
    whole_line &operator=(const whole_line &) = delete;
    ~whole_line();
    // Frees the text when it has grown beyond keep bytes (a long line's room).
    void shrink(size_t keep);
};

// Reads the next line of an article file whole, however long, into line:
// its text without the line end (a CR before the LF dropped), NUL-ended;
// *ended (when given) tells whether a line feed ended it. Its length (a NUL
// in the file counts as a character), or -1 at the end of the file.
long read_wholeline(FILE *art, whole_line *line, bool *ended = nullptr);

// Reads one line piece of an article file into buf (size bytes, NUL ended):
// at most size-1 characters, the LF kept when it came, a CR before an LF
// dropped. Returns the piece's length (a NUL in the file counts as a
// character), 0 at the end of the file.
int read_artline(FILE *art, char *buf, int size);
