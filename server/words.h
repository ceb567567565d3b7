// Command words and small string helpers: splitting command lines and lists
// into words, word membership, joining a directory and a name, checking format
// strings, and cutting an originator address. No state, no locks.
#pragma once
#include <stddef.h>

// Word vector: a malloc'd NULL-terminated array of separately malloc'd words.
// The caller keeps one pointer (initially NULL); each call frees the vector it
// held before storing the new one. Words are separated by runs of blanks/tabs.
// Returns the number of words; the text is not changed (NULL counts as empty).
int parsit(const char *text, char ***vec);
// Frees a word vector (each word, then the array) and sets the pointer to NULL.
void free_words(char ***vec);
// Replaces every "," of text by a blank, then parsit()s it into *vec.
int get_nglist(char ***vec, char *text);

// Word list: one malloc'd copy of the text cut into words in place, element 0
// pointing to the start of that copy, in a malloc'd NULL-terminated array.
// Frees the list *list held, then splits text; NULL text or only blanks/tabs
// gives 0 and leaves *list NULL. Returns the number of words.
int arg_list(const char *text, char ***list);
// Frees a word list (element 0, then the array) and sets the pointer to NULL.
void free_arg_list(char ***list);

// 1 when word equals an element of the NULL-terminated list exactly (case
// counts), else 0; a NULL list gives 0.
int in_list(const char *word, const char *const *list);

// Writes first, the separator and second into dest (size bytes) and returns
// dest; when that does not fit, dest gets "" (if size > 0) and NULL is returned.
char *file_glue(char *dest, size_t size, const char *first, int separator, const char *second);

// Number of "%s" conversions in fmt ("%%" is a literal percent sign), or -1
// when it holds any other conversion or ends in an unpaired "%".
int strings_in_format(const char *fmt);

// Cuts an originator ("addr", "Name <addr>", "addr (Name)") in place: *addr
// and *name (either pointer may be NULL when not wanted) point into text.
// 0, or -1 when the text has none of these forms.
int get_originator(char *text, char **addr, char **name);

// 1 when the distribution list wants dist, else 0 ("!x" rejects x; a list
// holding any "!" item accepts what it does not name). nullptr list: 0.
int want_distrib(const char *const *list, const char *dist);
