// Article spool access: opening stored articles by group and number or by
// message-id (through the history, the copy checked to be that article),
// reading one header value, and sending an article to a reader (the files
// and stubs themselves: newsdb/spool.h). Any connection thread calls these
// at once: openartbyid takes the history lock, and a copy found to hold
// another article is logged once, under a lock of its own.
#pragma once
#include <stdio.h>

#include <string>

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

// An article's bytes as stored, read whole in one go (spool_fetch) into the
// calling thread's buffer: valid until that thread reads another article.
// The retrieval commands work on it without a stream.
struct stored_text {
    const char *data = nullptr;
    size_t len = 0;
};

// Opens the article number of group (spool_open); fills msgid (MSGID_BUFSIZE
// bytes) with the article's message-id ("<missing>" when it has none; a
// folded Message-ID header read on its continuation lines) and sets the
// stream back to its beginning. NULL when it cannot be opened.
FILE *openartbynum(const char *group, long number, char *msgid);
// The same for an article read whole: 1 with its bytes in *text and msgid
// filled; 0 when it is too large to be read so (open it with openartbynum);
// -1 when it cannot be opened.
int readartbynum(const char *group, long number, char *msgid, stored_text *text);

// What one pass over an article's header (from the stream's position up to
// its empty line) finds: the message-id of its first Message-ID header that
// holds one (from its "<" up to the first ">"; "" when none does), and the
// value of its first Newsgroups header, whole and unfolded (has_groups false
// when there is none).
struct article_ids {
    std::string msgid;
    bool has_groups = false;
    std::string groups;
};
// Reads them from art (the Newsgroups value only when want_groups), and sets
// the stream back to where it was.
void scan_article_ids(FILE *art, bool want_groups, article_ids *ids);

// Opens the first stored copy of the article with that message-id (the
// first reference of its history path list) with spool_open, and checks in
// one pass over its header that it is that article: a copy whose Message-ID
// is another (a damaged history line) is not served, and its path is logged
// once. ids (when given) gets what the pass found, its Newsgroups value
// included. NULL when the history has no copy, the file cannot be opened or
// holds another article.
FILE *openartbyid(const char *msgid, article_ids *ids = nullptr);
// The same for an article read whole: 1 with its bytes in *text; 0 when it
// is too large to be read so (open it with openartbyid); -1 when there is
// no copy or it holds another article.
int readartbyid(const char *msgid, article_ids *ids, stored_text *text);

// Whether the file of ref as stored (a stub not followed) is the article
// msgid: 1 it is, 0 it holds another (logged once for its path), -1 there is
// no such file.
int artfile_is(const spool_ref &ref, const char *msgid);

// Reads header lines from the stream's position: 0 with the value of the first
// header of that name (without regard to case; blanks after the colon passed
// over, line end removed) in *value, whole however long and unfolded (each
// continuation line after one blank); -1 when the empty line or the end of
// the file comes first. The stream is left after the header found.
int get_headeritem(FILE *art, const char *name, std::string *value);
// The same with the value as an overview field holds it: each continuation
// line joined as it stands, only its line break removed (RFC 5322's
// unfolding), its TABs made blanks; the value's first line as stored.
int get_headerfield(FILE *art, const char *name, std::string *value);

// Sends the open article through sock as kind (article_kind): every stored
// line whole, however long, ended by CR LF, a leading "." doubled, the end
// line "." last; the Subject value (its continuation lines too, its name in
// any case) and body lines go through filter when one is
// given. Nothing for KIND_STAT. A failed send ends the response. The caller
// sent the status line and closes art.
void spew_artfile(int sock, FILE *art, int kind, line_filter filter);
// The same for an article read whole.
void spew_arttext(int sock, const stored_text &text, int kind, line_filter filter);
