// Article record: the article one connection is receiving (POST, IHAVE), its
// header and body line buffers, the header key table and header parsing.
// A record belongs to one connection thread; hdkey and link_stub_headers are
// constant. No locks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include "server/words.h"

struct article_counts;               // newsdb/overfmt.h

// ---- Line buffer -----------------------------------------------------------
// NUL-terminated lines stored in chunks that never move: a pointer returned
// by linbuf_add (or lines[i]) stays valid, with its text, until linbuf_clear
// or the buffer's end, however much is added later. The one exception is the
// last line while linbuf_append extends it: it grows in place, or its chunk
// grows when it holds that line alone, or the line moves once to a new chunk
// with room; so append only before anything keeps pointers into the last
// line (reception joins folded lines before parse_header). Chunks and the line
// slots grow geometrically, so storing an article costs time and memory
// linear in its size, a line of any length included; linbuf_clear gives
// back all but the first chunk and a modest number of line slots.
// Running out of memory throws std::bad_alloc (the connection thread drops
// its client).
constexpr uint32_t LINBUF_FIRST_TEXT = 32752;   // text of a new buffer
constexpr uint32_t LINBUF_GROW_TEXT = 32768;    // text added per growth (at least)
constexpr uint32_t LINBUF_GROW_LINES = 128;     // line slots of a new buffer
constexpr uint32_t LINBUF_KEEP_LINES = 4096;    // line slots a clear keeps at most
// Bytes of room a thread's or a record's copy of header text keeps after
// its article is done: a larger one (a huge header's) is given back.
constexpr size_t KEEP_LIST_TEXT = 4096;

struct linbuf_chunk;                 // private to article.cpp

// The buffer owns its chunks and line slots: its destructor frees them, a
// move hands them over (the lines keep their addresses), copying is deleted.
// A buffer moved from holds no storage and takes lines again like a new one.
struct linbuf {
    char **lines = nullptr;          // start of each line, count of them used
    uint32_t lines_size = 0;         // capacity of lines
    uint32_t count = 0;              // number of lines
    size_t text_used = 0;            // bytes of all lines, NULs included
    size_t text_size = 0;            // bytes of all chunks
    size_t last_len = 0;             // length of the last line, its NUL not counted
    linbuf_chunk *first = nullptr;   // oldest chunk, the one clear keeps
    linbuf_chunk *cur = nullptr;     // newest chunk, takes the next line; each links to the one before

    linbuf();                        // empty, with the first chunk and 128 line slots
    ~linbuf();
    linbuf(linbuf &&from) noexcept;
    linbuf &operator=(linbuf &&from) noexcept;
    linbuf(const linbuf &) = delete;
    linbuf &operator=(const linbuf &) = delete;
};

// Empties the buffer, keeping the first chunk and the line slots; nullptr ignored.
void linbuf_clear(linbuf *buf);
// Appends a copy of line as a new line; returns the copy.
char *linbuf_add(linbuf *buf, const char *line);
// The same for the len bytes at text (holding no NUL), which need no NUL after them.
char *linbuf_add_n(linbuf *buf, const char *text, size_t len);
// Joins text to the last line with sep between; on an empty buffer text
// becomes line 0. Returns the start of the (new) last line.
char *linbuf_append(linbuf *buf, const char *text, char sep);
// The same for the len bytes at text (holding no NUL).
char *linbuf_append_n(linbuf *buf, const char *text, size_t len, char sep);
// Line i (0 <= i < count).
inline char *linbuf_line(const linbuf *buf, uint32_t i) { return buf->lines[i]; }

// ---- Header key table --------------------------------------------------------
enum header_slot {
    H_PATH, H_FROM, H_NEWSGROUPS, H_SUBJECT, H_CONTROL, H_SUPERSEDES,
    H_FOLLOWUP_TO, H_DATE, H_ORGANIZATION, H_LINES, H_SENDER, H_APPROVED,
    H_DISTRIBUTION, H_EXPIRES, H_MESSAGE_ID, H_REFERENCES, H_REPLY_TO,
    H_NNTP_POSTING_HOST, H_MIME_VERSION, H_CONTENT_TYPE,
    H_CONTENT_TRANSFER_ENCODING, H_XREF, H_SUMMARY, H_KEYWORDS,
    H_DATE_RECEIVED, H_RECEIVED, H_POSTED, H_POSTING_VERSION,
    H_RELAY_VERSION, H_X_NEWSGROUPS, H_BYTES
};
constexpr int nhdkeys = 31;          // known headers, one slot each

// Rules for a header in a transfer (xfer_rule) and in a post (post_rule).
constexpr uint8_t RULE_REMOVE = 0;
constexpr uint8_t RULE_OPTIONAL = 1;
constexpr uint8_t RULE_REQUIRED = 2;
constexpr uint8_t RULE_FORBIDDEN = 3;

struct header_key {
    const char *name;
    uint8_t slot;
    uint8_t xfer_rule;
    uint8_t post_rule;
};
// Sorted by name ignoring case.
extern const header_key hdkey[nhdkeys];

// Slots written into a link stub, in order.
constexpr int n_link_stub_headers = 8;
extern const uint8_t link_stub_headers[n_link_stub_headers];

// Compares name with hdkey[row].name ignoring case (<0, 0, >0).
int hdkey_compare(const char *name, int row);
// The row of a known header name (any case), or nullptr.
const header_key *find_hdkey(const char *name);

// ---- Article record ----------------------------------------------------------
// A header: its name (hdkey's spelling for a known header, the received one
// for another) and its value, which always lies in the record's own values
// buffer (the unfolded copy of a received line, or a value the inspection
// made), so the record's owner may change it in place without touching the
// header as received.
struct header_entry {
    const char *name;
    char *value;                     // nullptr: none
};

// One line of head as parse_header found it: the line as received, its name
// and value as parsed from its unfolded copy, and its known header's slot.
struct header_field {
    char *text;                      // the line in head, folds kept
    const char *name;                // received spelling; nullptr: the line has no ":"
    const char *value;               // what it gave its slot or extra; nullptr: an empty value
    int slot;                        // the known header's slot, -1 for another one
};

// A group the article is filed in, with the article number taken there.
struct filed_group {
    std::string name;
    int32_t number;                  // never 0 once taken
};

constexpr size_t CONTROL_WORD_SIZE = 32;     // at most 31 characters

// The article one connection receives, from its raw lines to the groups it is
// filed under. The record owns its copies (all but peer): it is made by its
// constructor, freed by its destructor, and made ready for the next article
// by reset_article, which gives every field the value a new record has.
// Copying is deleted.
struct article_record {
    header_entry slots[nhdkeys] = {};  // slot i: name from hdkey, value or none
    std::vector<header_entry> extras;  // every other header, in the order received
    // The header lines as received, one per header: a folded header keeps
    // each continuation line, its leading blanks included, after a '\n'.
    // What is stored, served and fed on is written from these lines.
    linbuf head;
    std::vector<header_field> fields;  // one per line of head, in order
    linbuf values;                   // unfolded copies that parse_header cuts, and made values
    linbuf body;                     // body lines
    int32_t hops = 0;                // elements of the Path; 1 when we made it
    word_list path_list;             // lower-case Path copy cut into host names; none without Path
    word_list dist_list;             // Distribution copy cut at commas; none without one
    word_list groups_list;           // lower-case Newsgroups copy cut at commas, ".ctl" cut
    int followups = 0;               // valid follow-up groups; 1 for "poster"
    std::vector<char> group_flags;   // one mode per item of groups_list
    int32_t n_local = 0;             // groups flagged 'y'
    int32_t n_moderated = 0;         // groups of mode 'm'
    int32_t first_written = -1;      // index in filed of the full copy; -1
    std::vector<filed_group> filed;  // the filing groups in filing order
    std::string special_group;       // "control." + word, "control", the junk group, or ""
    char control_word[CONTROL_WORD_SIZE] = {};
    const char *peer = nullptr;      // client's host name (not owned)
    int32_t size = 0;                // bytes of the first stored copy; 0 unknown
    std::string overline;            // the overview line of that copy; "" not made
    // The text of that copy when it is the text every site takes (a full copy
    // without Xref: the article is filed in one group), so that feeding it
    // costs no second writing of the record; "" when not kept.
    std::string feed_text;
    long date = 0;                   // Date header as time; 0 none
    long arrival = 0;                // arrival time
    long filed_at = 0;               // when file_article wrote the spool files; 0 not yet
    long expires = 0;                // Expires header as time; 0 none
    // What the inspection read of the Date and Expires values: getadate of
    // the value at text (nullptr: not read), so that the history entry
    // takes it rather than reading the same text again.
    struct read_date {
        const char *text = nullptr;
        long time = 0;
    };
    read_date date_read, expires_read;
    // What the inspection found of the Message-ID in the history: a stored
    // article (the record was refused as a duplicate), or a copy held for the
    // moderator ("group:number" of its junk file), which the approved copy
    // replaces and any other copy is refused for.
    bool duplicate = false;
    std::string held_copy;
    int32_t sender_verified = 0;     // 1: the inspection made Sender from the poster's login
    // The inspection completed the header as a post's: its replaced and added
    // values are written in place of, or after, the received lines.
    bool post = false;
    // Why parse_header or the inspection refused the article, for the reply:
    // a phrase that names the header ("missing Subject header").
    std::string refusal;

    // An empty record for the client whose host name is peer, with head and
    // body ready for lines.
    article_record(const char *peer = nullptr);   // not explicit: client_entry{} makes one
    ~article_record();
    article_record(const article_record &) = delete;
    article_record &operator=(const article_record &) = delete;
};

// Done with the article: every field as a new record has it (peer kept), the
// buffers, lists and vectors emptied, giving back what a large article took
// beyond a fresh record's storage. Runs once each article's command ends, on
// every path, so the next article starts from a new record's state.
void reset_article(article_record *rec);
// Fills fields, slots and extras from head, each line unfolded into values
// first (a fold and the blanks after it become one blank): 1, or 0 after
// logging a duplicate known header (Received, the trail each relay adds,
// may repeat: its first value is the slot's). Names in slots are hdkey's
// spelling; extras keep the received one. head itself stays as received.
int parse_header(article_record *rec);
// Text without leading blanks/tabs; trailing blanks/tabs cut in place.
char *strip_blanks(char *text);

// ---- Article text: the one writer of a record's text for the spool, moderator
// mail, site queues and the incoming queue.

// The header of a full copy is the received one (head), line for line and
// in order, folds and spellings kept, but for what the inspection changed:
// the received Xref is left out, and the Xref line made here comes first
// when xref is set; a Path the inspection put this site in front of gets
// that in front of its value. For a post (rec->post) a line whose header
// the inspection replaced carries the new value under hdkey's spelling, one
// whose header it removed is left out, and the headers it added follow the
// received ones in slot order, a Path of its own first of all. A record
// never inspected (the incoming queue's) is written as received, Xref
// left out.

// Writes the article text to out: with a batch name first "#! name count\n";
// link != 0 writes a link stub naming the full copy (rec->first_written);
// xref != 0 puts the Xref line first in a full copy. Bytes written (the batch
// line not counted), or -1 when a write fails.
long spew_article(FILE *out, const article_record *rec, const char *batch, int link, int xref);

// The same text (without batch line) into *out, replacing what it held:
// its byte count, or -1 for a link stub without its full copy. With body_at
// and body (either nullptr: not wanted), *body_at gets where the body begins
// (after the header's empty line) and *body the body's counts exactly as an
// article_tally begun in the body counts those bytes of *out, so that the
// overview line needs no second reading of the body.
long article_text(const article_record *rec, int link, int xref, std::string *out,
                  size_t *body_at = nullptr, article_counts *body = nullptr);

// The full text as spew_article writes it without batch line and Xref, but
// leaving out every other header whose name skip accepts.
long spew_article_without(FILE *out, const article_record *rec, bool (*skip)(const char *name));

// Bytes spew_article writes for the full text with the same xref choice.
long article_size(const article_record *rec, int xref);

// The header lines of the full text with the same xref choice, each ended by
// a line feed, into *out.
void article_head_text(const article_record *rec, int xref, std::string *out);
