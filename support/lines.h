// Line readers for stored text (article files, spool stubs, or their bytes
// read into memory): a piece of a line that fits a caller's buffer, or a
// whole line however long in a buffer that grows. No state and no lock: each
// call works on the caller's stream or text and buffer.
#pragma once
#include <stddef.h>
#include <stdio.h>
#include <string.h>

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

// Reads the next line of a stream whole, however long, into line: its text
// without the line end (a CR before the LF dropped), NUL-ended; *ended (when
// given) tells whether a line feed ended it. Its length (a NUL in the file
// counts as a character), or -1 at the end of the file.
long read_wholeline(FILE *art, whole_line *line, bool *ended = nullptr);
// The same for text in memory: the next line from *pos (before end) into
// line, *pos moved past its line feed. -1 at the end of the text, or when
// the line's room cannot be had.
long read_textline(const char **pos, const char *end, whole_line *line, bool *ended = nullptr);
// The same line without a copy: *line points at it in the text, *len its
// length as read_textline gives it (a CR before the LF not counted), *ended
// whether a line feed ended it. false at the end of the text. Inline: the
// passes over an article in memory call it for every line.
inline bool next_textline(const char **pos, const char *end, const char **line, size_t *len,
                          bool *ended = nullptr)
{
    const char *p = *pos;
    if (p >= end)
        return false;
    const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
    size_t n = nl ? (size_t)(nl - p) : (size_t)(end - p);
    *pos = nl ? nl + 1 : end;
    if (nl && n > 0 && p[n - 1] == '\r')
        n--;
    if (ended)
        *ended = nl != nullptr;
    *line = p;
    *len = n;
    return true;
}

// Reads one line piece of a stream into buf (size bytes, NUL ended): at most
// size-1 characters, the LF kept when it came, a CR before an LF dropped.
// Returns the piece's length (a NUL in the file counts as a character), 0 at
// the end of the file.
int read_artline(FILE *art, char *buf, int size);
