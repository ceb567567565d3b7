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
    // so the copy is made in room of that size, which does not move while
    // the items are taken, and then cut to what it holds.
    words->text.resize(strlen(text) + 1);
    char *to = words->text.data();
    for (const char *s = skip_blanks(text); *s; s = skip_blanks(s)) {
        const char *end = skip_word(s);
        size_t len = (size_t)(end - s);
        words->ptrs.push_back(to);
        memcpy(to, s, len);
        to[len] = '\0';
        to += len + 1;
        s = end;
    }
    words->text.resize((size_t)(to - words->text.data()));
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
    if (!text || is_sep(*text))
        return -1;
    char *lt = nullptr, *gt = nullptr;            // the angle brackets of an address
    char *comment = nullptr, *comment_end = nullptr;   // the first comment's parentheses
    char *run = nullptr, *run_end = nullptr;      // first and after last character outside comments
    bool after_comment = false;                   // a comment followed the run's start
    bool broken = false;                          // and more of the run came after it
    bool quoted = false, in_angle = false;
    int depth = 0;                                // of nested comments
    for (char *s = text; *s; s++) {
        char ch = *s;
        if (depth > 0) {
            if (ch == '\\' && !*++s)
                return -1;
            if (ch == '(')
                depth++;
            else if (ch == ')' && --depth == 0 && !comment_end)
                comment_end = s;
            continue;
        }
        if (quoted) {
            if (ch == '\\' && !*++s)
                return -1;
            if (ch == '"')
                quoted = false;
            if (!in_angle)
                run_end = s + 1;
            continue;
        }
        if (in_angle) {
            if (ch == '<' || ch == '(' || ch == ')')
                return -1;
            quoted = ch == '"';
            if (ch == '>') {
                in_angle = false;
                gt = s;
            }
            continue;
        }
        if (ch == '(') {
            depth = 1;
            if (!comment)
                comment = s;
            after_comment = after_comment || run;
        } else if (ch == ')' || ch == '>' || (ch == '<' && lt)) {
            return -1;
        } else if (ch == '<') {
            lt = s;
            in_angle = true;
        } else if (!is_sep(ch)) {
            if (gt)
                return -1;                        // only comments may follow the address
            broken = broken || after_comment;
            if (!run)
                run = s;
            run_end = s + 1;
            quoted = ch == '"';
        }
    }
    if (quoted || depth > 0 || in_angle)
        return -1;
    if (lt) {
        // "Name <addr>", "\"Name\" <addr>" or "<addr>", with comments about them.
        if (addr) {
            *gt = '\0';
            *addr = lt + 1;
        }
        if (name) {
            cut_trailing(text, lt);
            char *n = text;
            size_t len = strlen(n);
            if (len >= 2 && n[0] == '"' && n[len - 1] == '"') {
                n[len - 1] = '\0';
                n++;
            } else if (len == 0 && comment) {
                *comment_end = '\0';      // "<addr> (Name)"
                n = comment + 1;
            }
            *name = n;
        }
        return 0;
    }
    // "addr" or "addr (Name)"; "" is an empty address.
    if (broken || (!run && comment))
        return -1;
    if (name)
        *name = comment ? (*comment_end = '\0', comment + 1) : text + strlen(text);
    if (addr) {
        if (run)
            *run_end = '\0';
        *addr = run ? run : text;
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
