// Command words and string helpers shared by the connection thread, article
// handling and the feed tables: word vectors and word lists, membership,
// bounded path joining, format checks, originator cutting and distribution
// lists. No state.
#include "server/words.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

static bool is_sep(char c)
{
    return c == ' ' || c == '\t';
}

void free_words(char ***vec)
{
    if (!*vec)
        return;
    for (char **w = *vec; *w; w++)
        free(*w);
    free(*vec);
    *vec = nullptr;
}

int parsit(const char *text, char ***vec)
{
    free_words(vec);
    if (!text)
        text = "";
    int count = 0;
    for (const char *s = text; *s;) {
        while (is_sep(*s))
            s++;
        if (!*s)
            break;
        count++;
        while (*s && !is_sep(*s))
            s++;
    }
    char **words = (char **)malloc((count + 1) * sizeof(char *));
    if (!words)
        return 0;
    int n = 0;
    for (const char *s = text; *s;) {
        while (is_sep(*s))
            s++;
        if (!*s)
            break;
        const char *start = s;
        while (*s && !is_sep(*s))
            s++;
        char *w = strndup(start, s - start);
        if (!w) {
            words[n] = nullptr;
            free_words(&words);
            return 0;
        }
        words[n++] = w;
    }
    words[n] = nullptr;
    *vec = words;
    return n;
}

int get_nglist(char ***vec, char *text)
{
    if (text)
        for (char *s = text; *s; s++)
            if (*s == ',')
                *s = ' ';
    return parsit(text, vec);
}

void free_arg_list(char ***list)
{
    if (!*list)
        return;
    free((*list)[0]);
    free(*list);
    *list = nullptr;
}

int arg_list(const char *text, char ***list)
{
    free_arg_list(list);
    if (!text)
        return 0;
    while (is_sep(*text))
        text++;
    if (!*text)
        return 0;
    char *copy = strdup(text);
    if (!copy)
        return 0;
    size_t slots = 2;
    for (const char *s = copy; *s; s++)
        if (is_sep(*s) && !is_sep(s[1]))
            slots++;
    char **words = (char **)malloc(slots * sizeof(char *));
    if (!words) {
        free(copy);
        return 0;
    }
    int n = 0;
    for (char *s = copy; *s;) {
        words[n++] = s;
        while (*s && !is_sep(*s))
            s++;
        if (!*s)
            break;
        *s++ = '\0';
        while (is_sep(*s))
            s++;
    }
    words[n] = nullptr;
    *list = words;
    return n;
}

int in_list(const char *word, const char *const *list)
{
    if (!list)
        return 0;
    for (; *list; list++)
        if (strcmp(word, *list) == 0)
            return 1;
    return 0;
}

char *file_glue(char *dest, size_t size, const char *first, int separator, const char *second)
{
    size_t a = strlen(first), b = strlen(second);
    if (a + b + 2 > size) {
        if (size > 0)
            dest[0] = '\0';
        return nullptr;
    }
    memmove(dest, first, a);
    dest[a] = (char)separator;
    memmove(dest + a + 1, second, b + 1);
    return dest;
}

int strings_in_format(const char *fmt)
{
    if (!fmt)
        return 0;
    int count = 0;
    bool pending = false;            // the previous byte was an unpaired "%"
    for (const char *s = fmt; *s; s++) {
        if (pending) {
            if (*s == 's')
                count++;
            else if (*s != '%')
                return -1;
            pending = false;
        } else if (*s == '%') {
            pending = true;
        }
    }
    return pending ? -1 : count;
}

// Cuts trailing blanks and tabs of the text that ends just before end.
static void cut_trailing(char *start, char *end)
{
    while (end > start && is_sep(end[-1]))
        end--;
    *end = '\0';
}

int get_originator(char *text, char **addr, char **name)
{
    if (!text || is_sep(*text) || *text == '<' || *text == '(')
        return -1;
    char *open_paren = nullptr, *open_angle = nullptr, *close = nullptr;
    for (char *s = text; *s; s++) {
        if (close)
            return -1;               // nothing may follow the closing bracket
        switch (*s) {
        case '(':
            if (open_angle || open_paren)
                return -1;
            open_paren = s;
            break;
        case ')':
            if (!open_paren || open_angle)
                return -1;
            close = s;
            break;
        case '<':
            if (open_angle || open_paren)
                return -1;
            open_angle = s;
            break;
        case '>':
            if (!open_angle || open_paren)
                return -1;
            close = s;
            break;
        }
    }
    if (open_angle) {
        if (!close)
            return -1;
        if (addr) {
            *close = '\0';
            *addr = open_angle + 1;
        }
        if (name) {
            cut_trailing(text, open_angle);
            char *n = text;
            size_t len = strlen(n);
            if (len >= 2 && n[0] == '"' && n[len - 1] == '"') {
                n[len - 1] = '\0';
                n++;
            }
            *name = n;
        }
    } else if (open_paren) {
        if (!close)
            return -1;
        if (name) {
            *close = '\0';
            *name = open_paren + 1;
        }
        if (addr) {
            cut_trailing(text, open_paren);
            *addr = text;
        }
    } else {
        if (addr)
            *addr = text;
        if (name)
            *name = text + strlen(text);
    }
    return 0;
}

int want_distrib(const char *const *list, const char *dist)
{
    if (!list || !dist)
        return 0;
    bool negated = false;
    for (; *list; list++) {
        const char *item = *list;
        if (*item == '!') {
            negated = true;
            if (strcasecmp(item + 1, dist) == 0)
                return 0;
        } else if (strcasecmp(item, dist) == 0) {
            return 1;
        }
    }
    return negated ? 1 : 0;
}
