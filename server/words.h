// Command words and small string helpers: splitting command lines and lists
// into words, word membership, joining a directory and a name, checking format
// strings, and cutting an originator address. No state, no locks.
#pragma once
#include <stddef.h>
#include <vector>

// A list of words that owns its text: one copy of the words, each ended by a
// NUL, and a NULL-terminated array of pointers into that copy (the argv shape
// the command handlers take). Every list the server cuts from a command line,
// an argument, a newsfeeds line or an article's header is one of these, and
// it has one free rule: its destructor. clear() empties it and keeps the storage for the
// next fill. A list is either none (nothing filled since it was made or
// cleared: items() gives nullptr) or holds zero or more words. It moves
// without invalidating its pointers and is never copied.
struct word_list {
    std::vector<char> text;          // the words' copy; the items point into it
    std::vector<char *> ptrs;        // the items and a closing nullptr; empty: none

    word_list() = default;
    word_list(const word_list &) = delete;
    word_list &operator=(const word_list &) = delete;
    word_list(word_list &&) = default;
    word_list &operator=(word_list &&) = default;

    bool none() const { return ptrs.empty(); }
    int size() const { return ptrs.empty() ? 0 : (int)ptrs.size() - 1; }
    char *operator[](size_t i) const { return ptrs[i]; }
    // The NULL-terminated array, or nullptr for none.
    char **items() { return ptrs.empty() ? nullptr : ptrs.data(); }
    const char *const *items() const { return ptrs.empty() ? nullptr : ptrs.data(); }
    char *const *begin() const { return ptrs.data(); }
    char *const *end() const { return ptrs.empty() ? ptrs.data() : ptrs.data() + ptrs.size() - 1; }
    void clear()
    {
        text.clear();
        ptrs.clear();
    }
};

// Splits text into *words at runs of blanks and tabs (the list held before is
// replaced); the text is not changed. Returns the number of words; the list
// then holds them, none of them when the text is empty, blank or NULL.
int parsit(const char *text, word_list *words);
// Replaces every "," of text by a blank, then parsit()s it into *words.
int get_nglist(word_list *words, char *text);
// Like parsit, but a NULL text or one of only blanks and tabs leaves *list
// none. Returns the number of words.
int arg_list(const char *text, word_list *list);
// A copy of text cut at every separator byte into *list: empty items are
// kept, and an empty or NULL text gives a list of no items (not none).
// Returns the number of items.
int split_words(const char *text, int separator, word_list *list);
// A copy of a Path value cut into its host names (runs of alphanumerics, ".",
// "-" and "_"; no empty names) into *list. Returns the number of names.
int split_path_words(const char *text, word_list *list);

// 1 when word equals an element of the NULL-terminated list exactly (case
// counts), else 0; a NULL list gives 0.
int in_list(const char *word, const char *const *list);
inline int in_list(const char *word, const word_list &list) { return in_list(word, list.items()); }

// Writes first, the separator and second into dest (size bytes) and returns
// dest; when that does not fit, dest gets "" (if size > 0) and NULL is returned.
char *file_glue(char *dest, size_t size, const char *first, int separator, const char *second);

// Number of "%s" conversions in fmt ("%%" is a literal percent sign), or -1
// when it holds any other conversion or ends in an unpaired "%".
int strings_in_format(const char *fmt);

// Cuts an originator, one mailbox of RFC 5322 ("addr", "<addr>", "Name
// <addr>", "\"Quoted Name\" <addr>", "addr (Comment)"), in place: *addr and
// *name (either pointer may be NULL when not wanted) point into text. The
// name is the display name without its outer quotes, else the first
// comment without its parentheses, else "". Quoted strings may hold any
// character, comments may nest, a backslash in either quotes the next
// character, and comments may stand before or after the address. 0, or -1
// when the text is none of these forms (or begins with a blank).
int get_originator(char *text, char **addr, char **name);

// 1 when the distribution list wants dist, else 0 ("!x" rejects x; a list
// holding any "!" item accepts what it does not name). nullptr list: 0.
int want_distrib(const char *const *list, const char *dist);
