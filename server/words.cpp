// Command words and string helpers shared by the connection thread, article
// handling and the feed tables: the owning word list and its splitters,
// membership, bounded path joining, format checks, originator cutting and
// distribution lists. No state.
#include "server/words.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <new>

#include "support/split.h"

static bool is_sep(char c)
{
    return c == ' ' || c == '\t';
}

int parsit(const char *text, word_list *words)
{
    if (!text)
        text = "";
    words->clear();
    // The words and their NULs never take more than the text and its NUL,
    // so the copy does not move while the items are taken.
    words->text.reserve(strlen(text) + 1);
    for (const char *s = skip_blanks(text); *s; s = skip_blanks(s)) {
        const char *end = skip_word(s);
        words->ptrs.push_back(words->text.data() + words->text.size());
        words->text.insert(words->text.end(), s, end);
        words->text.push_back('\0');
        s = end;
    }
    words->ptrs.push_back(nullptr);
    return words->size();
}

int get_nglist(word_list *words, char *text)
{
    if (text)
        for (char *s = text; *s; s++)
            if (*s == ',')
                *s = ' ';
    return parsit(text, words);
}

int arg_list(const char *text, word_list *list)
{
    if (!text || !*skip_blanks(text)) {
        list->clear();
        return 0;
    }
    return parsit(text, list);
}

// Copies text into the list, lets split cut the copy in place and takes the
// items it found.
template <class Split> static int cut_copy(const char *text, word_list *list, Split split)
{
    if (!text)
        text = "";
    list->clear();
    list->text.assign(text, text + strlen(text) + 1);
    string_list items = split(list->text.data());
    if (!items)
        throw std::bad_alloc();
    for (char **p = items; *p; p++)
        list->ptrs.push_back(*p);
    list->ptrs.push_back(nullptr);
    free(items);
    return list->size();
}

int split_words(const char *text, int separator, word_list *list)
{
    return cut_copy(text, list, [separator](char *copy) { return split_list(copy, separator); });
}

int split_path_words(const char *text, word_list *list)
{
    return cut_copy(text, list, split_pathline);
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
