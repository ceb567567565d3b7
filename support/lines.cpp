// Line readers for stored text: pieces of a line read byte by byte, whole
// lines through getdelim.
#include "support/lines.h"

#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

int read_artline(FILE *art, char *buf, int size)
{
    // Byte by byte, so that a NUL in the file is counted like any other
    // character and never makes a piece look like the start of a line.
    int len = 0;
    int c = 0;
    while (len < size - 1 && (c = getc_unlocked(art)) != EOF) {
        buf[len++] = (char)c;
        if (c == '\n')
            break;
    }
    buf[len] = '\0';
    if (len >= 2 && buf[len - 1] == '\n' && buf[len - 2] == '\r') {
        buf[len - 2] = '\n';
        buf[--len] = '\0';
    } else if (len > 0 && buf[len - 1] == '\r') {
        // The piece filled the buffer with a CR: it ends the line when an LF follows.
        c = getc_unlocked(art);
        if (c == '\n')
            buf[len - 1] = '\n';
        else if (c != EOF)
            ungetc(c, art);
    }
    return len;
}

whole_line::~whole_line()
{
    free(text);
}

void whole_line::shrink(size_t keep)
{
    if (cap > keep) {
        free(text);
        text = nullptr;
        cap = 0;
    }
}

long read_wholeline(FILE *art, whole_line *line, bool *ended)
{
    ssize_t n = getdelim(&line->text, &line->cap, '\n', art);
    if (ended)
        *ended = false;
    if (n <= 0)
        return -1;
    char *t = line->text;
    if (t[n - 1] == '\n') {
        if (ended)
            *ended = true;
        n--;
        if (n > 0 && t[n - 1] == '\r')
            n--;
        t[n] = '\0';
    }
    return (long)n;
}

long read_textline(const char **pos, const char *end, whole_line *line, bool *ended)
{
    const char *p;
    size_t n;
    if (ended)
        *ended = false;
    if (!next_textline(pos, end, &p, &n, ended))
        return -1;
    if (n + 1 > line->cap) {
        char *grown = (char *)realloc(line->text, n + 1);
        if (!grown)
            return -1;
        line->text = grown;
        line->cap = n + 1;
    }
    memcpy(line->text, p, n);
    line->text[n] = '\0';
    return (long)n;
}
