// Overview format and line building: the list of header fields an overview
// line carries (standard seven or the overview format file), building a line
// from an article's header and size, cutting one field out of a line, and the
// form of a line in a group's ".overview" file ("number TAB overview line").
// Settings and format are written at start-up only and read without a lock
// afterwards.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <string_view>

#include "support/sizes.h"

// One field of the format.
struct overview_item {
    std::string name;   // header name as the format spells it
    bool full;          // the field carries "name:" in front of the value
};

// The two fields that are counted rather than copied from a header: Bytes is
// always the article's size as counted below, Lines is the article's own
// Lines header where it has one, else the number of its body lines.
constexpr char OVER_BYTES[] = "Bytes";
constexpr char OVER_LINES[] = "Lines";

// An article as a reader receives it: its octets with every stored line
// (a CR before the LF not part of it) ended by CR LF and the empty line
// between header and body (added when the file has none), without doubled
// dots or the end line; and the number of lines after the header.
struct article_counts {
    long long bytes = 0;
    long body_lines = 0;
};
// Counts article text given in pieces as article_counts says; in_body: the
// text begins after the header.
struct article_tally {
    long long raw = 0, lf = 0, crlf = 0, body_lf = 0;
    size_t open = 0;          // bytes of the line not yet ended
    bool first_cr = false;    // that line begins with a CR
    bool cr = false;          // the last byte seen was a CR
    bool in_body = false;

    explicit article_tally(bool body = false) : in_body(body) {}
    void add(const char *p, size_t n);
    // add(line, len) and add("\n", 1) for a line of len bytes without a
    // line feed, in a few steps: a posted body is tallied line by line.
    void add_line(const char *line, size_t len)
    {
        if (len > 0)
            add_bytes(line, len);
        end_line();
    }
    // Bytes of a line without its line feed.
    void add_bytes(const char *p, size_t n)
    {
        if (open == 0)
            first_cr = *p == '\r';
        open += n;
        cr = p[n - 1] == '\r';
        raw += (long long)n;
    }
    // Its line feed.
    void end_line()
    {
        raw++;
        lf++;
        crlf += cr;
        if (in_body)
            body_lf++;
        else if (open == 0 || (open == 1 && first_cr))
            in_body = true;
        open = 0;
        cr = false;
    }
    article_counts counts() const;
};
// Counts the open article from its position (its start) to its end.
article_counts count_article(FILE *art);

constexpr int OVERDUMMY_SIZE = 32;      // missing-header and empty-field texts, NUL included
// The longest line the builder makes: XOVER sends it whole behind the largest
// article number and a TAB, within one reply line (REPLY_BUFSIZE bytes with
// its CR LF and NUL).
constexpr int OVERLINE_BUILT_MAX = REPLY_BUFSIZE - 3 - 11;

// Logs under the trace switch, copies the missing-header text and the
// empty-field text, and loads the format (empty path: standard). 0.
int init_overviewfmt(const char *fmtfile, const char *missing, const char *empty);
// The format file a new site starts with: the standard fields, then Xref with
// its name ("Xref:full"), so that readers find an article's cross-posts in
// its overview line. One line an item, as the format file holds them.
std::string new_site_overviewfmt();
// Replaces the format with the file's items; a null, empty, missing or empty
// file keeps the standard format ("Using standard overview"). 0.
int load_overviewfmt(const char *fmtfile);
// 1-based position of the first item of that name (without regard to case), 0 when none.
int overview_index(const char *name);
// Number of items of the format.
int overview_items();
// The item at a 1-based position, NULL outside the format.
const overview_item *overview_item_at(int n);
// Builds the overview line (without number) of group:number in buf
// (OVERLINE_SIZE bytes) from the article's header and its counts; returns
// buf. Each header line is read whole; when the values do not fit
// OVERLINE_BUILT_MAX characters together, the longest are cut alike (never
// inside a UTF-8 character) and every other field stays whole. An article
// that cannot be opened gives the missing-header text in every field.
char *make_overline(const char *group, long number, char *buf);
// The same line built from the whole article in memory (len bytes, header,
// empty line and body as an article file holds them), exactly as
// make_overline builds it from a file with those bytes; returns buf. With
// body, text ends with the header's empty line and body holds the counts of
// what follows it (an article_tally begun in the body).
char *make_overline_text(const char *text, size_t len, char *buf,
                         const article_counts *body = nullptr);
// 1 when the line's Bytes field holds a number, or the format has no Bytes
// field; 0 for a line stored before that field was counted.
int overline_counted(const char *line);
// Cuts field n (1-based) out of the line in place; n outside 1..items leaves
// it whole; an empty field becomes the empty-field text. line has
// OVERLINE_SIZE bytes.
void extract_overitem(char *line, int n);
// Field n of the len bytes of line as extract_overitem would cut it out, in
// place: the empty-field text for an empty one, the whole line for n outside
// 1..items.
std::string_view overitem_view(const char *line, size_t len, int n);
void debug_overviewfmt(int on);

// The number at the start of a ".overview" line "number TAB overview line"
// (len bytes at p) into *number, and the length of "number TAB"; 0 when the
// text does not begin so. Inline: a range query reads it for every line.
inline size_t overview_line_number(const char *p, size_t len, int32_t *number)
{
    int64_t v = 0;
    size_t k = 0;
    while (k < len && p[k] >= '0' && p[k] <= '9' && v <= INT32_MAX)
        v = v * 10 + (p[k++] - '0');
    if (k == 0 || k >= len || p[k] != '\t' || v > INT32_MAX)
        return 0;
    *number = (int32_t)v;
    return k + 1;
}
// Calls take(number, offset, line, len) for every line of the ".overview" at
// path that begins so, in file order (line: len bytes at offset, without the
// line feed; valid during the call). Nothing when the file cannot be opened.
using overview_line_fn = std::function<void(int32_t number, uint64_t off, const char *line,
                                            size_t len)>;
void overview_file_lines(const char *path, const overview_line_fn &take);
