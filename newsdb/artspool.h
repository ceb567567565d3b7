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
